// The console's progress line follows a real job of the server, started with the progress form
// through the job execution, and a real SIGINT (sent by a timer of the console's own event loop, so
// that it arrives while the line is shown) asks for the job to be cancelled.
#include "client/kernel/session/console_job_progress.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/job_manager.h"
#include "client/kernel/session/n_server.h"
#include "tests/server/app_server_fixture.h"
#include "tests/support/http_back_ends.h"
#include "tests/support/report_job.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;

class ConsoleJobProgressTest : public AppServerTest {
 protected:
  explicit ConsoleJobProgressTest(std::chrono::milliseconds step = 300ms) : step_(step) {}
  void Adjust(ServerSettings& settings) override { settings.jobs.demo.step = step_; }

  void SetUp() override {
    AppServerTest::SetUp();
    OpenClientSession();
    out_ = ::open_memstream(&text_, &size_);
    ui_ = std::make_unique<ConsoleUserInterface>(stdin, out_, false);
    SetUserInterface(ui_.get());
    CreateJobManager(ui_.get());
  }
  void TearDown() override {
    DestroyJobManager();
    SetJobProgressDialog(nullptr);
    SetUserInterface(nullptr);
    ui_.reset();
    std::fclose(out_);
    std::free(text_);
    CloseClientSession();
    AppServerTest::TearDown();
  }

  std::string ServerLog() const {
    std::ifstream in(log_file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // What was written so far.
  std::string Output() {
    std::fflush(out_);
    return std::string(text_, size_);
  }

  // Sends SIGINT to the process from the console's loop at each of the given moments after now.
  void InterruptAt(std::vector<std::chrono::milliseconds> moments) {
    const auto start = std::chrono::steady_clock::now();
    // The front end may call a copy of the tick: the count lives in the fixture.
    ui_->StartTimer(20, [this, start, moments] {
      const auto sent = static_cast<std::size_t>(interrupts_);
      if (sent < moments.size() && std::chrono::steady_clock::now() - start >= moments[sent]) {
        ++interrupts_;
        ::kill(::getpid(), SIGINT);
      }
    });
  }

  // Starts the report as a job shown with the progress form; gives Run's result. The outcome
  // lands in error_ and delivered_.
  int RunReport() { return RunReportWithProgressForm(delivered_, error_); }

  // Serves the loop until the job's outcome is delivered (at most 30 seconds).
  void WaitDelivered() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    ui_->RunUntil([&] { return delivered_ || std::chrono::steady_clock::now() > deadline; });
  }

  std::chrono::milliseconds step_;
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "data").string()};
  char* text_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* out_ = nullptr;
  std::unique_ptr<ConsoleUserInterface> ui_;
  int interrupts_ = 0;
  bool delivered_ = false;
  std::string error_;
};

TEST_F(ConsoleJobProgressTest, CtrlCCancelsTheJobAndTheLineFollowsItToItsEnd) {
  InstallConsoleJobProgress(*ui_, out_, true);
  InterruptAt({600ms});
  EXPECT_EQ(RunReport(), -1);
  EXPECT_EQ(interrupts_, 1);
  EXPECT_TRUE(delivered_);
  EXPECT_EQ(error_, "Задание отменено.");
  const std::string out = Output();
  // Redrawn in place: the job's first state, marked once the cancellation was taken; the line
  // ends before anything else is written.
  EXPECT_NE(out.find("\rОбработка задания 0/1; в обработке 00:00:00\x1b[K"), std::string::npos)
      << out;
  EXPECT_NE(out.find("(отменяется)\x1b[K"), std::string::npos) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(out.find("Не удалось"), std::string::npos);
  EXPECT_NE(ServerLog().find("DEMO report ended: cancelled"), std::string::npos);
  EXPECT_EQ(JobManager()->JobCount(), 0u);
}

TEST_F(ConsoleJobProgressTest, ASecondCtrlCStopsFollowingAJobThatIsBeingCancelled) {
  InstallConsoleJobProgress(*ui_, out_, false);
  InterruptAt({400ms, 700ms});
  const int job_id = RunReport();
  EXPECT_EQ(interrupts_, 2);
  // The job is left to the job manager, which delivers its outcome later.
  ASSERT_GT(job_id, 0);
  ASSERT_NE(JobManager()->GetJobByJobID(job_id), nullptr);
  EXPECT_FALSE(delivered_);
  WaitDelivered();
  EXPECT_EQ(error_, "Задание отменено.");
  // Plain lines, each ending with a line break, at most one per interval here.
  const std::string out = Output();
  EXPECT_EQ(out.find('\r'), std::string::npos) << out;
  EXPECT_NE(out.find("Обработка задания 0/1; в обработке 00:00:00\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(отменяется)\n"), std::string::npos) << out;
}

class ConsoleJobProgressQuickJobTest : public ConsoleJobProgressTest {
 protected:
  ConsoleJobProgressQuickJobTest() : ConsoleJobProgressTest(20ms) {}
};

TEST_F(ConsoleJobProgressQuickJobTest, CtrlCOnAJobThatHasEndedSaysItCannotBeCancelled) {
  InstallConsoleJobProgress(*ui_, out_, false);
  // The report is over on the server within half a second; the job manager asks first at 2 s.
  InterruptAt({1200ms});
  EXPECT_EQ(RunReport(), -1);
  EXPECT_EQ(interrupts_, 1);
  const std::string out = Output();
  EXPECT_NE(out.find("Информация: Не удалось отменить задание, так как оно уже завершилось.\n"),
            std::string::npos)
      << out;
  // The job goes on to its end with its result.
  WaitDelivered();
  EXPECT_TRUE(delivered_);
  EXPECT_EQ(error_, "");
  EXPECT_NE(ServerLog().find("DEMO report ended: ok"), std::string::npos);
}

}  // namespace
}  // namespace sarnol::testing
