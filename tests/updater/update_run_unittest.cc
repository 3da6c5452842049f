/*
 * Checks one whole run of the updater: it waits for the client, picks the source from the update
 * kind, the switches and the stored paths, updates, reports by message box and boot log, and in
 * update mode restarts the client. Folder updates work on real scratch folders, while the wait,
 * the restart and the server update are callbacks that the fixture supplies and records. Settings,
 * switches and recorded calls last from one run to the next within a test, so a test that runs
 * several cases sets or clears them before each.
 */
#include "client/updater/6_update/update_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/strings.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "tests/support/expect_error.h"
#include "tests/support/private_registry.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::ScratchFolder;
using Names = std::vector<std::string>;

constexpr std::int64_t kTime = 1700000000222000000;
const std::string kFailurePrefix = "Ошибка в процессе обновления. \n\rТекст ошибки: ";

// The updater's settings live in the registry: each test has one of its own, made first.
class UpdateRunTest : private testing::PrivateRegistry, public testing::UpdaterTest {
 protected:
  UpdateRunTest() {
    for (auto* source : {&first_, &second_}) source->Write("servintf.dll", "library", kTime);
    // Both sources offer x.ocx with the same time but different text, so its content in the client
    // tells which folder was used.
    first_.Write("x.ocx", "from the first", kTime);
    second_.Write("x.ocx", "from the second", kTime);
    UpdaterParams->SetResList("CLIENT");
    env_.client_folder = client_.Win();
    env_.wait_for_root_process = [this] {
      ++waits_;
      if (wait_error_) throw Exception(wait_error_);
    };
    env_.restart_client = [this](const std::string& reason) { restarts_.push_back(reason); };
    // The call is recorded before the error is raised, so a failed server update counts as a call
    // too.
    env_.server_update = [this](const Names& names, const XmlElement& description,
                                const std::string& folder) {
      server_calls_.push_back(folder);
      EXPECT_EQ(names, Names{"CLIENT"});
      EXPECT_EQ(description.Name(), "RESOURCELIST");
      if (server_error_) std::rethrow_exception(server_error_);
    };
    // Puts in a file wait that returns at once, so that no test is held up by it; the destructor
    // takes it out again with an empty function.
    SetAsideFileWait([](int) {});
  }
  ~UpdateRunTest() override { SetAsideFileWait({}); }

  // What the client's x.ocx holds after the run: which source it came from, if any.
  std::string ClientOcx() const { return client_.Exists("x.ocx") ? client_.Read("x.ocx") : ""; }

  ScratchFolder client_;
  ScratchFolder first_;
  ScratchFolder second_;
  UpdateRunEnvironment env_;
  int waits_ = 0;
  Names restarts_;  // the reasons given, one per restart
  Names server_calls_;
  const char* wait_error_ = nullptr;
  // Held as an exception_ptr so that the callback raises the error with the type the test gave it.
  std::exception_ptr server_error_;
};

// Kind 4 takes the folder of /UPDATESHAREPATH if given; otherwise it searches the list, and goes
// to the server when no entry is reachable or when update mode skips the search. Kind 1 reads Path
// alone: with an empty one it copies nothing, even though the list names a folder that exists.
TEST_F(UpdateRunTest, KindChoosesTheSource) {
  struct Case {
    const char* what;
    int kind;
    Names switches;
    std::string path;
    std::string list;
    std::string ocx;  // the client's x.ocx afterwards
    bool server;
    const char* restart;  // the restart's reason; none outside update mode
  } cases[] = {
      {"kind 1 from Path", 1, {}, "<first>", "<second>", "from the first", false, nullptr},
      {"kind 1 without a folder updates nothing", 1, {}, "", "<second>", "", false, nullptr},
      {"kind 2 from the server", 2, {"/UPDATEMODE"}, "<first>", "", "", true, "the update is done"},
      {"kind 4, the first reachable folder of the list, as listed",
       4,
       {},
       "<first>",
       "\\no\\such ; <second>\\\\ ;<first>",
       "from the second",
       false,
       nullptr},
      {"kind 4, the switch wins over the list",
       4,
       {"/UPDATESHAREPATH:<first>"},
       "",
       "<second>",
       "from the first",
       false,
       nullptr},
      {"kind 4 in update mode does not search the list",
       4,
       {"/UpdateMode"},
       "<first>",
       "<second>",
       "",
       true,
       "the update is done"},
      {"kind 4 with no reachable folder falls back to the server",
       4,
       {},
       "<first>",
       "\\no\\such",
       "",
       true,
       nullptr},
      {"kind 3 while the server named none updates nothing",
       3,
       {"/UPDATEMODE"},
       "<first>",
       "<second>",
       "",
       false,
       "nothing to update: no update kind"},
      {"kind 0 updates nothing", 0, {}, "<first>", "<second>", "", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The scratch paths are known only at run time, so the table holds placeholders for them.
    auto expand = [&](std::string text) {
      text = ReplaceAll(text, "<first>", first_.Win());
      return ReplaceAll(text, "<second>", second_.Win());
    };
    // A copy left by the case before would pass for this one's result; remove does not fail when
    // there is none.
    std::filesystem::remove(client_.Native() + "/x.ocx");
    Names switches;
    for (const std::string& s : c.switches) switches.push_back(expand(s));
    SetSwitchList(switches);
    UpdaterParams->SetUserUpdateKind(c.kind);
    UpdaterParams->SetPath(expand(c.path));
    UpdaterParams->SetExPathes(expand(c.list));
    server_calls_.clear();
    restarts_.clear();
    ui_.boxes.clear();

    const UpdateOutcome outcome = RunUpdate(true, env_);
    // Kind 1 with an empty Path still counts as kUpdated; only kind 0 and a kind 3 that the server
    // has not settled give kNothingToDo.
    EXPECT_EQ(outcome,
              c.kind == 0 || c.kind == 3 ? UpdateOutcome::kNothingToDo : UpdateOutcome::kUpdated);
    EXPECT_EQ(LastUpdateOutcome(), outcome);
    EXPECT_EQ(ClientOcx(), c.ocx);
    EXPECT_EQ(server_calls_, c.server ? Names{client_.Win()} : Names{});
    EXPECT_EQ(restarts_, c.restart ? Names{c.restart} : Names{});
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(ui_.boxes[0].text, "Процесс обновления завершен");
    EXPECT_EQ(ui_.boxes[0].flags, MB_OK | MB_ICONINFORMATION);
  }
  // The counter is not reset between the nine cases: each run waits once, those with nothing to do
  // included.
  EXPECT_EQ(waits_, 9);
}

TEST_F(UpdateRunTest, FailureIsReportedAndRaisedOutsideUpdateMode) {
  UpdaterParams->SetUserUpdateKind(4);
  SetSwitchList({"/UPDATESHAREPATH:" + first_.Win() + "\\missing"});
  // Named in the system's form.
  const std::string missing = (std::filesystem::path(first_.Native()) / "missing").string();
  ExpectError<ENError>([&] { RunUpdate(true, env_); },
                       "Указанный путь: " + missing + " не доступен. ");
  const std::string text = kFailurePrefix + "Указанный путь: " + missing + " не доступен. ";
  ASSERT_EQ(ui_.boxes.size(), 1u);  // no completion message
  EXPECT_EQ(ui_.boxes[0].text, text);
  EXPECT_EQ(ui_.boxes[0].flags, MB_OK | MB_ICONERROR);
  EXPECT_EQ(BootLogLines().back(), text);
  EXPECT_EQ(server_calls_, Names{});  // no fallback to the server
  EXPECT_EQ(restarts_, Names{});
  // RunUpdate raised instead of returning, so the outcome can only be read from what the run
  // recorded.
  EXPECT_EQ(LastUpdateOutcome(), UpdateOutcome::kFailed);
}

TEST_F(UpdateRunTest, UpdateModeReportsTheFailureAndRestartsTheClient) {
  UpdaterParams->SetUserUpdateKind(2);
  SetSwitchList({"/UPDATEMODE"});
  server_error_ = std::make_exception_ptr(ENError::Create("Сервер недоступен", 901));
  // In update mode the failure comes back as kFailed instead of being raised, and the client is
  // restarted all the same.
  EXPECT_EQ(RunUpdate(false, env_), UpdateOutcome::kFailed);
  EXPECT_EQ(restarts_, Names{"the update failed"});
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, kFailurePrefix + "Сервер недоступен");
  EXPECT_EQ(BootLogLines(), Names{kFailurePrefix + "Сервер недоступен"});

  // A failed wait for the client is reported the same way.
  wait_error_ = "Не дождались завершения родительского процесса";
  EXPECT_EQ(RunUpdate(false, env_), UpdateOutcome::kFailed);
  EXPECT_EQ(restarts_, (Names{"the update failed", "the update failed"}));
  EXPECT_EQ(ui_.boxes.back().text, kFailurePrefix + wait_error_);
  // Still the one call of the first run: the failed wait ended the second before it came to the
  // server.
  EXPECT_EQ(server_calls_.size(), 1u);

  wait_error_ = nullptr;
  // A failure of the system: the user reads its Russian text, the boot log has the system's own
  // text after it.
  FileOpenError denied("Не удалось создать файл \"/c/a.dll.~new\". Доступ запрещён");
  denied.SetLogDetail("Permission denied");
  server_error_ = std::make_exception_ptr(denied);
  RunUpdate(false, env_);
  EXPECT_EQ(ui_.boxes.back().text, kFailurePrefix + denied.Message());
  EXPECT_EQ(BootLogLines().back(), kFailurePrefix + denied.Message() + " (Permission denied)");
}

TEST_F(UpdateRunTest, ErrorsOfOtherKindsPassThroughUnreported) {
  UpdaterParams->SetUserUpdateKind(2);
  SetSwitchList({"/UPDATEMODE"});
  server_error_ = std::make_exception_ptr(std::runtime_error("not ours"));
  // In update mode an ENError ends in a box and a restart; a std::runtime_error gets neither and
  // reaches the caller.
  ExpectError<std::runtime_error>([&] { RunUpdate(false, env_); }, ::testing::_);
  EXPECT_TRUE(ui_.boxes.empty());
  EXPECT_EQ(restarts_, Names{});
}

// Semicolons and blanks part the entries, quotes hold one together, and empty entries are passed
// over. The search ends at the first folder that exists: the fourth list also names the second
// source, but the quoted folder before it wins.
TEST_F(UpdateRunTest, FirstReachablePathReadsTheListLikeThePlatform) {
  const std::string blank = first_.Native() + "/my folder";
  std::filesystem::create_directory(blank);
  const std::string blank_win = first_.Win("my folder");
  struct Case {
    std::string list;
    std::string found;
  } cases[] = {
      {"", ""},
      {blank_win, ""},  // split at the blank into two folders that do not exist
      {"\"" + blank_win + "\"", blank_win},
      {" ;\\no\\such;  \"" + blank_win + "\" ;" + second_.Win(), blank_win},
      {second_.Win() + "/", second_.Win() + "/"},  // found normalised, returned as listed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(FirstReachablePath(c.list), c.found);
  }
  // Only the two lists without a result leave a line, each with the list as given; the empty one
  // leaves two blanks in a row.
  EXPECT_EQ(BootLogLines(), (Names{"Ни один путь из списка  не доступен. ",
                                   "Ни один путь из списка " + blank_win + " не доступен. "}));
}

}  // namespace
}  // namespace sarnol
