// Ctrl+C in the middle of a server update of the real ClientUpdater in update mode, with one and
// with sixteen requests in flight, over HTTP and CORBA: the update rolls back, the user reads why,
// and the client is started again as after any failed update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/program_fixture.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;

// The longest the test waits for the program to reach a point.
constexpr auto kBound = std::chrono::seconds(30);

// Whether SIGINT waits to be delivered to the process (or any of its threads).
bool InterruptPending(pid_t pid) {
  const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  const std::uint64_t bit = std::uint64_t{1} << (SIGINT - 1);
  for (const char* field : {"\nSigPnd:", "\nShdPnd:"}) {
    const size_t at = status.find(field);
    if (at == std::string::npos) continue;
    if (std::stoull(status.substr(at + std::string(field).size()), nullptr, 16) & bit) return true;
  }
  return false;
}

// One run: the transport and the requests in flight.
struct CancelCase {
  const char* name;
  bool corba;
  int parallel;
};

class UpdateCancelProgramTest : public ProgramTest,
                                public ::testing::WithParamInterface<CancelCase> {
 protected:
  // Every file of the client folder but the program, its connection file and the record of the
  // restarted client; staged files (".~new") only with `staged`. Folders are left out: one made
  // for a staged file stays with it.
  std::map<std::string, std::string> Files(bool staged) const {
    std::map<std::string, std::string> files;
    for (const auto& entry : stdfs::recursive_directory_iterator(client_folder_)) {
      const std::string name = entry.path().lexically_relative(client_folder_).string();
      if (name == "ClientUpdater" || name == "Qel2Clnt.ini" || name == "record") continue;
      if (!staged && name.ends_with(".~new")) continue;
      if (entry.is_regular_file()) files[name] = ReadText(entry.path());
    }
    return files;
  }

  void ExpectRestarted() {
    FakeClientRecord record;
    ASSERT_TRUE(fake_client_->Wait(record)) << "the client was not started";
    EXPECT_EQ(record.arguments, std::vector<std::string>{"/AFTERUPDATE"});
  }

  // From the second get_file on, every one waits in the server until Release.
  void HoldFromSecondPart() {
    server_->Releases().Current()->SetReadHook([this](std::string_view action) {
      if (action != "get_file") return;
      std::unique_lock<std::mutex> lock(mutex_);
      if (released_) {
        ++after_release_;
        return;
      }
      if (++parts_ < 2) return;
      ++held_;
      changed_.notify_all();
      changed_.wait_for(lock, kBound, [this] { return released_; });
    });
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [this] { return held_ > 0; });
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int parts_ = 0;
  int held_ = 0;
  bool released_ = false;
  int after_release_ = 0;
};

INSTANTIATE_TEST_SUITE_P(InFlight, UpdateCancelProgramTest,
                         ::testing::Values(CancelCase{"OneOverHttp", false, 1},
                                           CancelCase{"SixteenOverHttp", false, 16},
                                           CancelCase{"SixteenOverCorba", true, 16}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_P(UpdateCancelProgramTest, CtrlCRollsBackAndStartsTheClientAgain) {
  const CancelCase& c = GetParam();
  corba_ = c.corba;
  StartServer("2");
  const std::string parallel = "ParallelRequests=" + std::to_string(c.parallel) + "\r\n";
  WriteText(client_folder_ / "Qel2Clnt.ini",
            c.corba
                ? "[COMMON]\r\nLibPath=\r\n[SERVER]\r\nInteractive=FALSE\r\n" + parallel +
                      "[CORBA]\r\nServer=127.0.0.1:" + std::to_string(server_->CorbaPort()) + "\r\n"
                : "[COMMON]\r\nLibPath=\r\n[SERVER]\r\nServerMode=HTTP\r\n" + parallel +
                      "[HTTP]\r\nURL=" + server_->Url() + "\r\n");
  WriteText(client_folder_ / "Отчёты/Баланс.fr3", "old balance");
  WriteText(client_folder_ / "Отчёты/Старый.fr3", "dropped report");
  const std::map<std::string, std::string> before = Files(true);
  HoldFromSecondPart();

  const pid_t pid = SpawnToFiles({"/UPDATEMODE"}, dir_ / "stdout", dir_ / "stderr", nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntilHeld()) << ReadText(dir_ / "stderr");
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // The note of the signal is taken before the held replies arrive.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (InterruptPending(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Release();
  const int status = WaitFor(pid);
  const std::string err = ReadText(dir_ / "stderr");

  EXPECT_EQ(status, 1) << err;
  EXPECT_THAT(err, HasSubstr("Ошибка: Ошибка в процессе обновления.  Текст ошибки: Обновление "
                             "прервано пользователем\n"));
  // As before, but for files staged for a later update to reuse.
  EXPECT_TRUE(Files(false) == before);
  ExpectRestarted();
  const std::string log = BootLog();
  EXPECT_THAT(log, HasSubstr("Копируется файл: "));
  EXPECT_THAT(log, HasSubstr("ENError: Обновление прервано пользователем\r\n"));
  EXPECT_THAT(log, HasSubstr("Ошибка в процессе обновления. \n\rТекст ошибки: Обновление "
                             "прервано пользователем"));
  EXPECT_EQ(
      ReadText(dir_ / "requests.log").find("corba CLIENTUPDATE get_file") != std::string::npos,
      c.corba);
  // One request after another: the reply held is the last one asked for.
  if (c.parallel == 1) {
    const std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(after_release_, 0);
  }
}

}  // namespace
}  // namespace sarnol::testing
