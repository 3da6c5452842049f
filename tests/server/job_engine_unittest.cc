// The job engine in process: a job ends with its result and packets, or with the error reply of
// what its task raised, a line for the log either way; a job is its session's alone, fetched once,
// capped per session, and a cancelled one ends cancelled whatever its task does.
#include "server/jobs/job_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/base/server_error.h"
#include "tests/support/expect_error.h"

namespace sarnol::testing {
namespace {

using namespace std::chrono_literals;

class JobEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.SetNotice([this](const std::string& line) {
      const std::lock_guard lock(mutex_);
      notices_.push_back(line);
      noticed_.notify_all();
    });
  }
  // Whether the line comes: a job's line is written just after its end is seen.
  bool Noticed(const std::string& line) {
    std::unique_lock lock(mutex_);
    return noticed_.wait_for(lock, 30s, [&] {
      return std::find(notices_.begin(), notices_.end(), line) != notices_.end();
    });
  }

  static JobLimits Limits() {
    JobLimits limits;
    limits.max_jobs_per_session = 1;
    return limits;
  }
  std::mutex mutex_;
  std::condition_variable noticed_;
  std::vector<std::string> notices_;
  JobEngine engine_{Limits()};  // last: its jobs' lines end before the lines they go to
};

TEST_F(JobEngineTest, JobsEndWithTheirResultOrTheErrorOfTheirTask) {
  const struct {
    const char* name;
    JobEngine::Task task;
    std::string error_reply;  // empty: a result
    std::string ended;
  } cases[] = {
      {"result",
       [](JobContext& job) {
         job.SetStep(3, 1, "Шаг");
         job.SetResult("<R/>");
         job.AddPacket("p1", "bytes");
       },
       "", "ok"},
      {"error", [](JobContext&) { RaiseServerError("Нет данных."); },
       ErrorReply("Нет данных.", "", -1), "error \"Нет данных.\""},
      {"failure", [](JobContext&) { throw std::runtime_error("disk gone"); },
       ErrorReply("Внутренняя ошибка сервера при выполнении задания.", "", -1),
       "error \"disk gone\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = engine_.Start({1, "demo", "10.0.0.1"}, c.name, true, c.task);
    engine_.Wait(1, id);
    const JobProgress progress = engine_.Status(1, id);
    EXPECT_EQ(progress.global_completion_status, progress.global_work_amount);
    const std::string unknown = "Задание " + std::to_string(id) + " не найдено.";
    ExpectError<ENError>([&] { engine_.Status(2, id); }, unknown);  // another session's

    const JobOutcome outcome = engine_.Take(1, id);
    EXPECT_TRUE(outcome.compress);
    EXPECT_EQ(outcome.failed, !c.error_reply.empty());
    EXPECT_EQ(outcome.error_reply, c.error_reply);
    if (c.error_reply.empty()) {
      EXPECT_EQ(outcome.result, "<R/>");
      ASSERT_EQ(outcome.packets.size(), 1u);
      EXPECT_EQ(*outcome.packets[0].bytes, "bytes");
    }
    ExpectError<ENError>([&] { engine_.Take(1, id); }, unknown);  // fetched once
    EXPECT_TRUE(Noticed("job " + std::to_string(id) + " " + c.name + " ended: " + c.ended));
  }
}

TEST_F(JobEngineTest, ACancelledJobEndsCancelledAndHoldsTheSessionsPlaceUntilFetched) {
  const std::int32_t id = engine_.Start({1, "demo", ""}, "DEMO wait", false, [](JobContext& job) {
    for (;;) job.Pause(10ms);
  });
  ExpectError<ENError>(
      [&] {
        engine_.Start({1, "demo", ""}, "DEMO more", false, {});
      },
      "Задание не запущено: у сессии уже 1 заданий (выполняемых или с невыбранным "
      "результатом), больше 1 нельзя.");
  ExpectError<ENError>([&] { engine_.Take(1, id); },
                       "Задание " + std::to_string(id) + " ещё выполняется.");

  EXPECT_TRUE(engine_.Cancel(1, id));
  engine_.Wait(1, id);
  EXPECT_FALSE(engine_.Cancel(1, id));
  const JobOutcome outcome = engine_.Take(1, id);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.error_reply, ErrorReply("Задание отменено.", "", -1));
  EXPECT_TRUE(Noticed("job " + std::to_string(id) + " DEMO wait ended: cancelled"));

  // Fetched, the job frees its place; a session's end forgets the next one at once.
  const std::int32_t next = engine_.Start({1, "demo", ""}, "DEMO wait", false, [](JobContext& job) {
    for (;;) job.Pause(10ms);
  });
  engine_.DropSession(1);
  ExpectError<ENError>([&] { engine_.Status(1, next); },
                       "Задание " + std::to_string(next) + " не найдено.");
}

}  // namespace
}  // namespace sarnol::testing
