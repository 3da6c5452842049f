// ClientUpdater run as a client runs it, end to end: automatic updates, the client's restart, the
// boot log, the settings when the server cannot be reached, a second updater, the names chosen by
// switches and the per-version registry key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/codecs/file_version_info.h"
#include "client/platform/os/file_system.h"
#include "tests/program/program_fixture.h"
#include "tests/support/app_server_process.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace sarnol::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The client's files that the demo release's required resources cover, and the ones it leaves out
// (the updater's own, an optional component, a connection-file mask that is not selected).
const char* const kUpdatedFiles[] = {"MainController.exe",
                                     "servintf.dll",
                                     "Controls.ocx",
                                     "KillCache.bat",
                                     "Data/catalog.dat",
                                     "Data/empty.dat",
                                     "Отчёты/Сводный отчёт.fr3",
                                     "Отчёты/Баланс.fr3"};
const char* const kUntouchedFiles[] = {"UPDATER.EXE", "Reports.ini", "Дополнения/Прогноз.fr3"};

class ClientUpdaterTest : public ProgramTest {
 protected:
  // An older client: a changed report, a report the release no longer has, an old library.
  void WriteOlderClient() {
    WriteText(client_folder_ / "Отчёты/Баланс.fr3", "old balance");
    WriteText(client_folder_ / "Отчёты/Старый.fr3", "dropped report");
    WriteText(client_folder_ / "servintf.dll", "old library");
  }
  stdfs::path Share() const { return dir_ / "server/release"; }

  // The server update delivers the COM library as _SERVINTF.DLL beside the one in use.
  void ExpectClientUpdated(bool from_server) {
    for (const char* name : kUpdatedFiles) {
      SCOPED_TRACE(name);
      const std::string target =
          from_server && std::string(name) == "servintf.dll" ? "_SERVINTF.DLL" : name;
      EXPECT_TRUE(ReadText(client_folder_ / target) == ReadText(Share() / name));
    }
    if (from_server) {
      EXPECT_EQ(ReadText(client_folder_ / "servintf.dll"), "old library");
    }
    for (const char* name : kUntouchedFiles) {
      EXPECT_FALSE(stdfs::exists(client_folder_ / name)) << name;
    }
    EXPECT_FALSE(stdfs::exists(client_folder_ / "Отчёты/Старый.fr3"));
  }

  // The run ended well and the client folder holds the release's files, the release's own
  // servintf.dll as _SERVINTF.DLL beside the folder's copy in use.
  void ExpectUpdatedOverCorba(const ProgramRun& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("Ошибка:"), std::string::npos) << run.err;
    for (const char* name : kUpdatedFiles) {
      SCOPED_TRACE(name);
      const std::string target = std::string(name) == "servintf.dll" ? "_SERVINTF.DLL" : name;
      EXPECT_TRUE(ReadText(client_folder_ / target) == ReadText(Share() / name));
    }
  }

  void ExpectRestartedWith(const std::vector<std::string>& arguments) {
    FakeClientRecord record;
    ASSERT_TRUE(fake_client_->Wait(record)) << "the client was not started";
    EXPECT_EQ(record.arguments, arguments);
    EXPECT_EQ(stdfs::path(record.cwd), client_folder_);
  }
};

// An automatic update by each kind: kind 1 from the share the server names, kind 4 from the folder
// of /UPDATESHAREPATH, kind 2 chosen by the user over the server's proposal, and kind 3 resolved to
// the server's kind 2.
struct UpdateCase {
  const char* name;
  const char* server_kind;
  int user_kind;  // stored before the run; 0 keeps the default (3, as the server proposes)
  bool share_by_switch;
  bool from_server;  // the files come over the session, not from the share
};

class AutomaticUpdateTest : public ClientUpdaterTest,
                            public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(AutomaticUpdateTest, UpdatesRestartsAndLogs) {
  const UpdateCase& c = GetParam();
  StartServer(c.server_kind, c.share_by_switch ? "" : Share().string());
  WriteOlderClient();
  if (c.user_kind != 0) {
    WriteRegistry(
        "[HKEY_CURRENT_USER\\Software\\Sarnol\\ClientUpdater\\7.12\\Updater]\r\n"
        "\"UpdateKind\"=dword:0000000" +
        std::to_string(c.user_kind) + "\r\n\r\n");
  }
  std::vector<std::string> arguments = {"/UPDATEMODE", "/CACHE:a b"};
  if (c.share_by_switch) arguments.push_back("/UPDATESHAREPATH:" + Share().string());

  const ProgramRun run = Run(arguments);

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("Ошибка:"), std::string::npos) << run.err;
  ExpectClientUpdated(c.from_server);
  EXPECT_EQ(ReadText(dir_ / "requests.log").find("compare_files") != std::string::npos,
            c.from_server);
  arguments.erase(arguments.begin());
  arguments.push_back("/AFTERUPDATE");
  ExpectRestartedWith(arguments);
  const std::vector<std::string> events = LogEvents(BootLog());
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), "Updater is starting..");
  EXPECT_THAT(
      std::vector<std::string>(events.end() - 3, events.end()),
      ElementsAre("Updater finished", "Connection close: starting", "Connection close: ok"));
  // The private copy of the COM library is gone at the end.
  EXPECT_TRUE(stdfs::is_empty(dir_ / "home/tmp"));
}

// A server update over CORBA: the client folder's own servintf.dll (the built library) is loaded
// from its private copy, the release's copy arrives as _SERVINTF.DLL, and the private copy is gone
// at the end. With a "Server" list whose first entry is dead, the second one serves.
class CorbaUpdateTest : public ClientUpdaterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CorbaUpdateTest, RemoteUpdateOverCorba) {
  corba_ = true;
  StartServer("2");
  WriteOlderClient();
  const std::string server = "127.0.0.1:" + std::to_string(server_->CorbaPort());
  WriteCorbaConnectionFile(
      GetParam() ? "127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + ";" + server : server);
  const std::string library = ReadText(client_folder_ / "servintf.dll");
  const std::vector<std::string> arguments = {"/UPDATEMODE"};

  const ProgramRun run = Run(arguments);

  ExpectUpdatedOverCorba(run);
  EXPECT_TRUE(ReadText(client_folder_ / "servintf.dll") == library);
  EXPECT_FALSE(stdfs::exists(client_folder_ / "Отчёты/Старый.fr3"));
  const std::string requests = ReadText(dir_ / "requests.log");
  EXPECT_THAT(requests, ::testing::HasSubstr("corba CLIENTUPDATE compare_files ok"));
  EXPECT_THAT(requests, ::testing::HasSubstr("corba CLIENTUPDATE get_file ok"));
  EXPECT_THAT(requests, ::testing::HasSubstr("corba SESSIONPROVIDER logout ok"));
  ExpectRestartedWith({"/AFTERUPDATE"});
  const std::vector<std::string> events = LogEvents(BootLog());
  ASSERT_GE(events.size(), 5u);
  EXPECT_THAT(
      std::vector<std::string>(events.end() - 3, events.end()),
      ElementsAre("Updater finished", "Connection close: starting", "Connection close: ok"));
  EXPECT_TRUE(stdfs::is_empty(dir_ / "home/tmp"));
}

// Every part of a file travels over CORBA: the catalog of 250,000 bytes in three parts of at most
// 100,000 bytes, every other file in one. A client folder already like the release fetches nothing.
TEST_F(ClientUpdaterTest, PartsOverCorbaAndAFolderInStepFetchesNothing) {
  corba_ = true;
  StartServer("2");
  // The release carries the built library, so that a folder in step can load its own.
  stdfs::copy_file(std::string(CU_BINARY_DIR) + "/servintf.dll", Share() / "servintf.dll",
                   stdfs::copy_options::overwrite_existing);
  const auto get_files = [&] {
    const std::string log = ReadText(dir_ / "requests.log");
    int count = 0;
    for (std::size_t at = log.find("corba CLIENTUPDATE get_file ok"); at != std::string::npos;
         at = log.find("corba CLIENTUPDATE get_file ok", at + 1)) {
      ++count;
    }
    return count;
  };
  // The folder's program and library are the release's already; the other files are missing.
  int expected_parts = 0;
  for (const char* name : kUpdatedFiles) {
    if (std::string(name) == "servintf.dll" || std::string(name) == "MainController.exe") continue;
    const auto size = static_cast<int>(stdfs::file_size(Share() / name));
    expected_parts += std::max(1, (size + 99999) / 100000);
    stdfs::remove(client_folder_ / name);
  }
  ASSERT_EQ(stdfs::file_size(Share() / "Data/catalog.dat"), 250000u);

  ProgramRun run = Run({"/UPDATEMODE"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(get_files(), expected_parts);
  for (const char* name : kUpdatedFiles) {
    EXPECT_TRUE(ReadText(client_folder_ / name) == ReadText(Share() / name)) << name;
  }
  ExpectRestartedWith({"/AFTERUPDATE"});

  const auto before = stdfs::last_write_time(client_folder_ / "Data/catalog.dat");
  run = Run({"/UPDATEMODE"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(get_files(), expected_parts);
  EXPECT_EQ(stdfs::last_write_time(client_folder_ / "Data/catalog.dat"), before);
  EXPECT_THAT(ReadText(dir_ / "requests.log"), HasSubstr("corba CLIENTUPDATE compare_files ok"));
  ExpectRestartedWith({"/AFTERUPDATE"});
  EXPECT_TRUE(stdfs::is_empty(dir_ / "home/tmp"));
}

// The same update over SSL: the server has only its SSL port, the client's anonymous login takes
// its certificate, key, password and authority from the test certificate provider, a component
// library of the client folder registered at start-up.
TEST_F(ClientUpdaterTest, RemoteUpdateOverCorbaWithSsl) {
  const std::string certificates = (dir_ / "certificates").string();
  stdfs::create_directories(certificates);
  const TestCertificateAuthority authority(certificates);
  const std::string password = "пароль-" + std::to_string(::getpid());
  authority.IssueClientCertificate("nobody", password);
  WriteText(stdfs::path(certificates) / "nobody.password", password);
  const ScopedEnv provider_folder("SARNOL_TEST_SSL_FOLDER", certificates);
  corba_ssl_folder_ = certificates;
  StartServer("2");
  WriteOlderClient();
  WriteCorbaSslConnectionFile();

  const ProgramRun run = Run({"/UPDATEMODE"});

  ExpectUpdatedOverCorba(run);
  const std::string requests = ReadText(dir_ / "requests.log");
  EXPECT_THAT(requests, HasSubstr("serving CORBA over SSL on corbaloc:ssliop:"));
  EXPECT_THAT(requests, Not(HasSubstr("serving CORBA on")));
  EXPECT_THAT(requests, HasSubstr("corba CLIENTUPDATE get_file ok"));
  EXPECT_THAT(BootLog(), Not(HasSubstr(password)));
  ExpectRestartedWith({"/AFTERUPDATE"});
}

// The server killed in the middle of an update (a process of its own, killed once many parts are
// on their way, sixteen requests in flight): the calls fail as a lost connection, the update is
// rolled back with the old files intact and nothing of it left over but reusable staged copies, the
// client is restarted, the private copy is removed. Over HTTP and over CORBA.
class ServerKilledTest : public ClientUpdaterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerKilledTest, MidUpdateWithRequestsInFlightRollsBack) {
  const bool corba = GetParam();
  const std::string fake_client = ReadText(client_folder_ / "MainController.exe");
  AppServerProcess server((dir_ / "server").string(), [&](const std::string& release) {
    WriteText(stdfs::path(release) / "MainController.exe", fake_client);
    WriteText(stdfs::path(release) / "Data/big.dat", std::string(40 << 20, 'b'));
    for (int i = 0; i < 64; ++i) {
      WriteText(stdfs::path(release) / ("Data/part" + std::to_string(i) + ".dat"),
                std::string(300000, static_cast<char>('a' + i % 26)));
    }
  });
  ASSERT_TRUE(server.Started());
  WriteOlderClient();
  if (corba) {
    WriteCorbaConnectionFile("127.0.0.1:" + std::to_string(server.CorbaPort()));
  } else {
    WriteConnectionFile(server.Url());
  }
  std::size_t parts = 0;  // the parts served when the server was killed
  std::thread killer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string log = server.RequestLog();
      parts = 0;
      for (std::size_t at = log.find("get_file"); at != std::string::npos;
           at = log.find("get_file", at + 1)) {
        ++parts;
      }
      if (parts >= 24 || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.Kill();
  });

  const ProgramRun run = Run({"/UPDATEMODE"});
  killer.join();

  EXPECT_GE(parts, 24u) << "killed before the update was under way";
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Нет соединения с сервером приложений."));
  EXPECT_EQ(ReadText(client_folder_ / "Отчёты/Баланс.fr3"), "old balance");
  EXPECT_EQ(ReadText(client_folder_ / "Отчёты/Старый.fr3"), "dropped report");
  EXPECT_FALSE(stdfs::exists(client_folder_ / "Data/big.dat"));
  EXPECT_FALSE(stdfs::exists(client_folder_ / "_SERVINTF.DLL"));
  EXPECT_FALSE(stdfs::exists(client_folder_ / ".~journal"));
  for (const auto& entry : stdfs::recursive_directory_iterator(client_folder_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".~del"), std::string::npos) << "left set aside: " << name;
    if (entry.is_regular_file() && name.starts_with("part")) {
      ADD_FAILURE() << "a file of the release arrived: " << name;
    }
  }
  ExpectRestartedWith({"/AFTERUPDATE"});
  EXPECT_TRUE(stdfs::is_empty(dir_ / "home/tmp"));
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerKilledTest, ::testing::Bool(), [](const auto& test) {
  return std::string(test.param ? "Corba" : "Http");
});

INSTANTIATE_TEST_SUITE_P(Servers, CorbaUpdateTest, ::testing::Bool(), [](const auto& test) {
  return std::string(test.param ? "FirstServerDead" : "OneServer");
});

INSTANTIATE_TEST_SUITE_P(Kinds, AutomaticUpdateTest,
                         ::testing::Values(UpdateCase{"SharedFolder", "1", 0, false, false},
                                           UpdateCase{"UpdateSharePath", "4", 0, true, false},
                                           UpdateCase{"RemoteConnection", "1", 2, false, true},
                                           UpdateCase{"AsTheServerProposes", "2", 0, false, true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ClientUpdaterTest, FailingUpdateIsRolledBackAndTheClientStillRestarts) {
  StartServer("1", Share().string());
  WriteOlderClient();
  // A file where the release has a folder: the new catalog cannot be staged.
  WriteText(client_folder_ / "Data", "not a folder");

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Ошибка: Ошибка в процессе обновления.  Текст ошибки: Не удалось "
                                 "обновить файл: Data\\catalog.dat\n"));
  EXPECT_EQ(ReadText(client_folder_ / "Отчёты/Баланс.fr3"), "old balance");
  EXPECT_EQ(ReadText(client_folder_ / "Отчёты/Старый.fr3"), "dropped report");
  EXPECT_EQ(ReadText(client_folder_ / "servintf.dll"), "old library");
  // Staged new files stay for a later update to reuse; nothing stays set aside.
  for (const auto& entry : stdfs::recursive_directory_iterator(client_folder_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".~del"), std::string::npos) << "left set aside: " << name;
  }
  ExpectRestartedWith({"/AFTERUPDATE"});
  EXPECT_THAT(BootLog(), HasSubstr("Ошибка в процессе обновления. \n\rТекст ошибки: "));
}

// The updater killed at chosen points of a server update (the switch CLIENTUPDATER_KILL_AT makes
// it kill itself before its N-th write or rename): the client folder holds every file whole, old
// or new, at once; the next start finishes what the commit began, and its update completes the
// client.
struct KillCase {
  const char* name;
  const char* kill_at;
  bool in_commit;  // the journal of the commit was written when the process died
};

class KilledUpdaterTest : public ClientUpdaterTest,
                          public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledUpdaterTest, LeavesAWholeClientThatTheNextStartCompletes) {
  const KillCase& c = GetParam();
  StartServer("2");
  WriteOlderClient();
  // An older build of the client, so that MainController.exe is replaced as well.
  std::ofstream(client_folder_ / "MainController.exe", std::ios::binary | std::ios::app)
      << "older build";
  std::map<std::string, std::string> old_files;
  for (const char* name : {"MainController.exe", "Отчёты/Баланс.fr3", "servintf.dll"}) {
    old_files[name] = ReadText(client_folder_ / name);
  }

  ProgramRun run;
  {
    ScopedEnv kill("CLIENTUPDATER_KILL_AT", c.kill_at);
    run = Run({"/UPDATEMODE"});
  }
  EXPECT_EQ(run.status, -1) << "not killed: " << run.err;
  for (const char* name : kUpdatedFiles) {
    SCOPED_TRACE(name);
    const std::string target = std::string(name) == "servintf.dll" ? "_SERVINTF.DLL" : name;
    const bool had_old = old_files.count(target) != 0;
    if (!stdfs::exists(client_folder_ / target)) {
      EXPECT_FALSE(had_old) << "missing after the kill";
      continue;
    }
    const std::string content = ReadText(client_folder_ / target);
    EXPECT_TRUE(content == ReadText(Share() / name) || (had_old && content == old_files[target]));
  }
  EXPECT_EQ(ReadText(client_folder_ / "servintf.dll"), "old library");
  EXPECT_EQ(stdfs::exists(client_folder_ / ".~journal"), c.in_commit);

  run = Run({"/UPDATEMODE"});

  EXPECT_EQ(run.status, 0) << run.err;
  ExpectClientUpdated(true);
  for (const auto& entry : stdfs::recursive_directory_iterator(client_folder_)) {
    EXPECT_EQ(entry.path().filename().string().find(".~"), std::string::npos)
        << "left behind: " << entry.path();
  }
  EXPECT_EQ(BootLog().find("Завершено прерванное обновление: ") != std::string::npos, c.in_commit);
}

INSTANTIATE_TEST_SUITE_P(Points, KilledUpdaterTest,
                         ::testing::Values(KillCase{"FirstDownload", "write:1", false},
                                           KillCase{"InsideADownload", "write:12", false},
                                           KillCase{"WritingTheJournal", "rename:1", false},
                                           KillCase{"FirstExchange", "rename:2", true},
                                           KillCase{"SettingTheOldFileAside", "rename:3", true},
                                           KillCase{"LateInTheCommit", "rename:9", true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(ClientUpdaterTest, UnreachableServerPrintsTheSettingsWithoutATerminal) {
  WriteConnectionFile(UnreachableUrl());

  const ProgramRun run = Run({});

  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("Ошибка: Не удалось подключиться к серверу приложения. Нет "
                                 "соединения с сервером приложений. "));
  EXPECT_THAT(run.out, HasSubstr("Тип обновления:\n"));
  // The built-in description: the connection files optional, the client required.
  EXPECT_THAT(run.out, HasSubstr("  1 [ ] Конфигурация подключения\n"
                                 "  2 [x] Клиентское приложение (обязательный)\n"));
  EXPECT_THAT(run.out, HasSubstr("OK: недоступно\n"));
  EXPECT_FALSE(fake_client_->Started());
  const std::vector<std::string> events = LogEvents(BootLog());
  ASSERT_GE(events.size(), 3u);
  EXPECT_THAT(
      std::vector<std::string>(events.end() - 3, events.end()),
      ElementsAre("Updater finished", "Connection close: starting", "Connection close: ok"));
}

// However a run in update mode ends, the client is started again, once, with /AFTERUPDATE; the
// boot log says why, and the exit status tells an update done from one that failed or never ran.
enum class Arrangement {
  kShare,                // the server names the share, the client folder is older
  kNoKind,               // the same, with the user's update kind 0
  kUnreachable,          // nothing listens where the connection file points
  kStagingFails,         // a file where the release has a folder
  kFolderHeld,           // another update holds the client folder throughout
  kClientNotExecutable,  // as kNoKind, and the client's file has lost its run bits
};

struct UpdateModeEndCase {
  const char* name;
  Arrangement arrangement;
  const char* terminal_input;  // typed into the settings on a terminal; none: no terminal
  std::string reason;          // of the line "Restarting the client: <reason>"
  int status;
};

class UpdateModeEndTest : public ClientUpdaterTest,
                          public ::testing::WithParamInterface<UpdateModeEndCase> {};

TEST_P(UpdateModeEndTest, StartsTheClientAgain) {
  const UpdateModeEndCase& c = GetParam();
  std::unique_ptr<ChildProcess> holder;
  switch (c.arrangement) {
    case Arrangement::kUnreachable:
      WriteConnectionFile(UnreachableUrl());
      break;
    case Arrangement::kNoKind:
    case Arrangement::kClientNotExecutable:  // and not replaced by an update
      WriteRegistry(
          "[HKEY_CURRENT_USER\\Software\\Sarnol\\ClientUpdater\\7.12\\Updater]\r\n"
          "\"UpdateKind\"=dword:00000000\r\n\r\n");
      [[fallthrough]];
    default:
      StartServer("1", Share().string());
      WriteOlderClient();
  }
  if (c.arrangement == Arrangement::kStagingFails) {
    WriteText(client_folder_ / "Data", "not a folder");
  }
  if (c.arrangement == Arrangement::kFolderHeld) {
    holder = std::make_unique<ChildProcess>(
        "hold_lock", std::vector<std::string>{"folder", client_folder_.string()});
    ASSERT_EQ(holder->ReadLine(), "locked");
  }
  const bool startable = c.arrangement != Arrangement::kClientNotExecutable;
  if (!startable) {
    stdfs::permissions(client_folder_ / "MainController.exe",
                       stdfs::perms::owner_read | stdfs::perms::owner_write);
  }
  // The wait for a client folder that another update holds is given up after half a second.
  const ScopedEnv folder_wait("CLIENTUPDATER_FOLDER_WAIT_MS", "500");

  int status;
  std::string output;
  if (c.terminal_input) {
    const pid_t pid = StartOnTerminal({"/UPDATEMODE"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(ReadUntil("> ")) << screen_;
    Type(c.terminal_input);
    status = WaitFor(pid);
    output = screen_;
  } else {
    const ProgramRun run = Run({"/UPDATEMODE"});
    status = run.status;
    output = run.err;
  }

  EXPECT_EQ(status, c.status) << output;
  if (startable) {
    ExpectRestartedWith({"/AFTERUPDATE"});
  } else {
    EXPECT_FALSE(fake_client_->Started());
  }
  const std::vector<std::string> events = LogEvents(BootLog());
  std::vector<std::string> restarts;
  for (const std::string& event : events) {
    if (event.starts_with("Restarting the client") || event.starts_with("The client could not")) {
      restarts.push_back(event);
    }
  }
  std::vector<std::string> expected = {"Restarting the client: " + c.reason};
  if (!startable) {
    expected.push_back("The client could not be started: " +
                       fs::WindowsPath((client_folder_ / "MainController.exe").string()) + ": " +
                       fs::SysErrorMessage(EACCES));
  }
  EXPECT_EQ(restarts, expected) << BootLog();
  if (c.arrangement == Arrangement::kUnreachable) {
    EXPECT_THAT(events, ::testing::Contains(::testing::StartsWith(
                            "Connection failed: ENError: Нет соединения с сервером приложений. ")));
  }
  if (c.arrangement == Arrangement::kFolderHeld) {
    EXPECT_THAT(events, ::testing::Contains("ENError: Папка клиента занята другим обновлением: " +
                                            fs::WindowsPath(client_folder_.string())));
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_THAT(
      std::vector<std::string>(events.end() - 3, events.end()),
      ElementsAre("Updater finished", "Connection close: starting", "Connection close: ok"));
  if (holder) {
    EXPECT_EQ(holder->Finish(), 0);
  }
}

// A single-instance lock that cannot be made at all (the runtime folder is gone) is no other
// updater running: the start ends with the reason, and the client is started again.
TEST_F(ClientUpdaterTest, UnavailableLockEndsWithTheReasonAndStartsTheClientAgain) {
  StartServer("2");
  const std::string runtime = (dir_ / "home" / "gone").string();
  const ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime);

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Ошибка: Не удалось создать блокировку обновления \"" + runtime +
                                 "/sarnol-Sarnol_Soft_Mutex__updater.lock\". Файл или папка не "
                                 "найдены\n"));
  ExpectRestartedWith({"/AFTERUPDATE"});
  EXPECT_THAT(LogEvents(BootLog()),
              ::testing::Contains("Restarting the client: the start-up failed"));
}

// Another user who holds a lock file under the single-instance lock's name in a runtime folder
// that every user can write does not stop this user's updates silently: the start ends with the
// reason, the boot log has it, and the client is started again.
TEST_F(ClientUpdaterTest, AnotherUsersLockEndsWithTheReasonAndStartsTheClientAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  StartServer("2");
  const stdfs::path runtime = dir_ / "home" / "runtime";
  for (const stdfs::path& way : {dir_.path(), dir_ / "home"}) {
    ASSERT_EQ(::chmod(way.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(runtime.c_str(), 01777), 0);
  ChildProcess other("hold_lock", {"mutex", "Sarnol Soft Mutex: updater", "65534"});
  ASSERT_EQ(other.ReadLine(), "created");

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_EQ(run.status, 1) << run.err;
  const std::string message = "Не удалось создать блокировку обновления \"" + runtime.string() +
                              "/sarnol-Sarnol_Soft_Mutex__updater.lock\". Доступ запрещён";
  EXPECT_THAT(run.err, HasSubstr("Ошибка: " + message + "\n"));
  ExpectRestartedWith({"/AFTERUPDATE"});
  EXPECT_THAT(BootLog(), HasSubstr(message));
  EXPECT_FALSE(stdfs::exists(client_folder_ / "servintf.dll"));
  EXPECT_EQ(other.Finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, UpdateModeEndTest,
    ::testing::Values(
        UpdateModeEndCase{"Updated", Arrangement::kShare, nullptr, "the update is done", 0},
        UpdateModeEndCase{"NothingToDo", Arrangement::kNoKind, nullptr,
                          "nothing to update: no update kind", 0},
        UpdateModeEndCase{"ServerUnreachableWithoutATerminal", Arrangement::kUnreachable, nullptr,
                          "the server could not be reached and the settings could not be shown", 1},
        UpdateModeEndCase{"ServerUnreachableSettingsCancelled", Arrangement::kUnreachable, "cancel",
                          "the server could not be reached and the settings were closed", 1},
        UpdateModeEndCase{"UpdateFailed", Arrangement::kStagingFails, nullptr, "the update failed",
                          1},
        UpdateModeEndCase{"FolderHeldByAnotherUpdate", Arrangement::kFolderHeld, nullptr,
                          "the update failed", 1},
        // The restart itself fails after a run that had nothing to do.
        UpdateModeEndCase{"ClientCannotBeStarted", Arrangement::kClientNotExecutable, nullptr,
                          "nothing to update: no update kind", 1}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(ClientUpdaterTest, SettingsOnATerminalRunTheChosenUpdate) {
  WriteConnectionFile(UnreachableUrl());
  MakeDemoRelease((dir_ / "server").string());
  WriteOlderClient();

  const pid_t pid = StartOnTerminal({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ReadUntil("Ошибка: Не удалось подключиться к серверу приложения.")) << screen_;
  ASSERT_TRUE(ReadUntil("> ")) << screen_;
  EXPECT_THAT(screen_, HasSubstr("OK: недоступно"));
  Type("ok");
  ASSERT_TRUE(ReadUntil("OK недоступно: ")) << screen_;
  Type("kind 1");
  Type("path " + Share().string());
  ASSERT_TRUE(ReadUntil("OK: доступно")) << screen_;
  Type("ok");
  ASSERT_TRUE(ReadUntil("Информация: Процесс обновления завершен")) << screen_;

  EXPECT_EQ(WaitFor(pid), 0) << screen_;
  // The built-in description's client files came from the share; the rest stayed.
  for (const char* name : {"Controls.ocx", "KillCache.bat"}) {
    EXPECT_TRUE(ReadText(client_folder_ / name) == ReadText(Share() / name)) << name;
  }
  EXPECT_EQ(ReadText(client_folder_ / "Отчёты/Баланс.fr3"), "old balance");
  const std::optional<std::string> values =
      RegistryValues("\\Software\\Sarnol\\ClientUpdater\\7.12\\Updater");
  ASSERT_TRUE(values) << Registry();
  EXPECT_THAT(*values, HasSubstr("\"UpdateKind\"=dword:00000001"));
  EXPECT_THAT(*values, HasSubstr("\"Path\"=\"" + Share().string() + "\""));
  EXPECT_THAT(*values, HasSubstr("\"ResList\"=\"CLIENT\""));
  // Not started with /UPDATEMODE: the client is not restarted.
  EXPECT_FALSE(fake_client_->Started());
}

// A display left over from a terminal session that is gone: the console takes the place of the
// windows (the window library would end the program), the boot log says so, and the update runs.
TEST_F(ClientUpdaterTest, StaleDisplayFallsBackToTheConsole) {
  StartServer("1", Share().string());
  WriteOlderClient();
  const ScopedEnv ui("CLIENTUPDATER_UI", std::nullopt);
  const ScopedEnv display("DISPLAY", ":97");
  const ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  const ScopedEnv qpa("QT_QPA_PLATFORM", std::nullopt);
  if (stdfs::exists("/tmp/.X11-unix/X97")) GTEST_SKIP() << "display :97 is there";

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_EQ(run.status, 0) << run.err;
  ExpectClientUpdated(false);
  ExpectRestartedWith({"/AFTERUPDATE"});
  const std::vector<std::string> events = LogEvents(BootLog());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1], "The display cannot be opened (DISPLAY=:97): the console is used");
}

// Outside update mode a failed update leaves the settings open for another try; closing them then
// ends with status 1, and the client, which did not ask for the update, is not started.
TEST_F(ClientUpdaterTest, SettingsClosedAfterAFailedUpdateEndWithStatus1) {
  WriteConnectionFile(UnreachableUrl());

  const pid_t pid = StartOnTerminal({});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(ReadUntil("> ")) << screen_;
  Type("kind 1");
  Type("path " + (dir_ / "no such share").string());
  Type("ok");
  ASSERT_TRUE(ReadUntil("Ошибка в процессе обновления.")) << screen_;
  Type("cancel");

  EXPECT_EQ(WaitFor(pid), 1) << screen_;
  EXPECT_FALSE(fake_client_->Started());
  EXPECT_THAT(BootLog(), Not(HasSubstr("Restarting the client")));
}

TEST_F(ClientUpdaterTest, SecondUpdaterEndsSilently) {
  StartServer("1", Share().string());
  ChildProcess holder("hold_lock", {"mutex", "Sarnol Soft Mutex: updater"});
  ASSERT_EQ(holder.ReadLine(), "created");

  const ProgramRun run = Run({"/UPDATEMODE"});

  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(BootLog(), "");
  EXPECT_FALSE(fake_client_->Started());
  EXPECT_FALSE(stdfs::exists(client_folder_ / "servintf.dll"));
  EXPECT_EQ(holder.Finish(), 0);
}

// Two users update one shared client folder at once. Each has a single-instance lock of its own,
// so both run; the lock of the folder makes them take turns, and both end with the folder in
// step.
TEST_F(ClientUpdaterTest, TwoUsersUpdatingOneFolderTakeTurns) {
  StartServer("1", Share().string());
  WriteOlderClient();
  // An update already under way holds the folder while both start.
  ChildProcess holder("hold_lock", {"folder", client_folder_.string()});
  ASSERT_EQ(holder.ReadLine(), "locked");
  const pid_t first = StartAsUser("first", {"/UPDATEMODE"});
  const pid_t second = StartAsUser("second", {"/UPDATEMODE"});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  const std::string waiting =
      "Папка клиента занята другим обновлением: " + fs::WindowsPath(client_folder_.string()) +
      ". Ожидание..";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto waiting_updaters = [&] {
    const std::vector<std::string> events = LogEvents(BootLog());
    return std::count(events.begin(), events.end(), waiting);
  };
  while (waiting_updaters() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(waiting_updaters(), 2) << BootLog();
  EXPECT_EQ(holder.Finish(), 0);

  EXPECT_EQ(WaitFor(first), 0) << ReadText(dir_ / "first.err");
  EXPECT_EQ(WaitFor(second), 0) << ReadText(dir_ / "second.err");
  for (const char* user : {"first", "second"}) {
    EXPECT_EQ(ReadText(dir_ / (std::string(user) + ".err")).find("Ошибка:"), std::string::npos);
  }
  ExpectClientUpdated(false);
  for (const auto& entry : stdfs::recursive_directory_iterator(client_folder_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".~new") || name.ends_with(".~del")) << "left behind: " << name;
  }
}

TEST_F(ClientUpdaterTest, PrefixAndRegNameChooseTheLogAndTheRegistryKey) {
  StartServer("1", Share().string());

  const ProgramRun run = Run({"/UPDATEMODE", "/PREFIX:A", "/REGNAME:B"});

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(BootLog("QelBoot_A.log"), HasSubstr("Updater is starting.."));
  EXPECT_FALSE(stdfs::exists(dir_ / "home/data/ClientUpdater/ClientLog/QelBoot.log"));
  EXPECT_TRUE(RegistryValues("\\Software\\Sarnol\\ClientUpdater\\7.12_A_B\\Updater")) << Registry();
  ExpectRestartedWith({"/PREFIX:A", "/REGNAME:B", "/AFTERUPDATE"});
}

// The private copy of the COM library never writes through what already sits under its name in
// the temporary folder, and is gone at the end, also when the start-up fails.
TEST_F(ClientUpdaterTest, PrivateLibraryCopyReplacesALinkUnderItsName) {
  WriteText(client_folder_ / "servintf.dll", "old library");
  WriteText(dir_ / "home/victim", "precious");
  stdfs::create_symlink(dir_ / "home/victim", dir_ / "home/tmp/servintf.dll.!!!");

  const ProgramRun run = Run({"/UPDATEMODE"});  // ends at the missing connection file

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadText(dir_ / "home/victim"), "precious");
  EXPECT_TRUE(stdfs::is_empty(dir_ / "home/tmp"));
  EXPECT_EQ(ReadText(client_folder_ / "servintf.dll"), "old library");
}

// The connection file named: the path the error names and the boot log's line.
struct MissingFileCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string named;  // the file name between the quotes; "<client>" for the default
  bool update_mode;   // the client is started again
};

class MissingConnectionFileTest : public ClientUpdaterTest,
                                  public ::testing::WithParamInterface<MissingFileCase> {};

TEST_P(MissingConnectionFileTest, EndsWithTheErrorBox) {
  const MissingFileCase& c = GetParam();
  const std::string named =
      c.named == "<client>" ? (client_folder_ / "Qel2Clnt.ini").string() : c.named;

  const ProgramRun run = Run(c.arguments);

  EXPECT_EQ(run.status, 1);
  // The user reads the message alone; the boot log names the class.
  EXPECT_EQ(run.err, "Ошибка: Не найден файл параметров \"" + named + "\"\n");
  std::vector<std::string> events = {"Updater is starting..",
                                     "ENError: Не найден файл параметров \"" + named + "\""};
  if (c.update_mode) {
    events.push_back("Restarting the client: the start-up failed");
    ExpectRestartedWith({"/AFTERUPDATE"});
  } else {
    EXPECT_FALSE(fake_client_->Started());
  }
  EXPECT_EQ(LogEvents(BootLog()), events);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, MissingConnectionFileTest,
    ::testing::Values(MissingFileCase{"Default", {"/UPDATEMODE"}, "<client>", true},
                      MissingFileCase{"BareIni", {"/INI"}, "", false},
                      MissingFileCase{
                          "LowerCaseIni", {"/ini:c:\\x\\my.ini"}, "c:\\x\\my.ini", false}),
    [](const auto& test) { return std::string(test.param.name); });

// --help, /? and --version, each alone on the command line, answer on standard output and end:
// no boot log, no lock, no connection file looked for. Any other spelling, or with more
// arguments, is a switch for the client, and the start goes on.
TEST_F(ClientUpdaterTest, HelpAndVersionAnswerAndEnd) {
  const ProgramRun version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ClientUpdater " CU_VERSION "\n");
  EXPECT_EQ(version.err, "");
  for (const char* help : {"--help", "/?"}) {
    SCOPED_TRACE(help);
    const ProgramRun run = Run({help});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, HasSubstr("ClientUpdater " CU_VERSION " — обновление клиентской части"));
    for (const char* item : {"/UPDATEMODE", "/INI:<файл>", "/PREFIX:<имя>", "/REGNAME:<имя>",
                             "/UPDATESHAREPATH:<папка>", "/ROOTPROCESS:<номер>", "/INSTANCE",
                             "/CACHE:<значение>", "--version"}) {
      EXPECT_THAT(run.out, HasSubstr(item));
    }
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "home/data/ClientUpdater"));
  EXPECT_TRUE(stdfs::is_empty(dir_ / "home/runtime"));

  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"--HELP"}, {"--Version"}, {"--help", "/CACHE:x"}}) {
    SCOPED_TRACE(arguments[0]);
    const ProgramRun run = Run(arguments);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("Не найден файл параметров"));
    EXPECT_THAT(LogEvents(BootLog()), ::testing::Contains("Updater is starting.."));
  }
}

// The programs and the CORBA library carry one version: the one each program prints.
TEST(ProgramVersions, EveryBuiltFileCarriesTheProjectVersion) {
  const std::string binary = CU_BINARY_DIR;
  for (const char* file : {"/ClientUpdater", "/qeltask", "/server/appserver", "/servintf.dll"}) {
    SCOPED_TRACE(file);
    TFileVersionInfo info;
    info.Init(fs::WindowsPath(binary + file));
    EXPECT_EQ(info.GetVerStr(true), CU_VERSION);
    EXPECT_EQ(info.GetStringInfo("ProductVersion"), CU_VERSION);
  }
  for (const auto& [program, name] : std::vector<std::pair<std::string, std::string>>{
           {"/qeltask", "qeltask"}, {"/server/appserver", "appserver"}}) {
    SCOPED_TRACE(program);
    FILE* pipe = ::popen((binary + program + " --version").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    const std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(out, name + " " CU_VERSION "\n");
  }
}

// The settings of a new client version start as a copy of the previous minor version's, or of the
// one before when that is missing too.
struct VersionKeyCase {
  const char* name;
  const char* seeded;  // the minor version whose key holds the settings
  bool copied;
};

class VersionKeyTest : public ClientUpdaterTest,
                       public ::testing::WithParamInterface<VersionKeyCase> {};

TEST_P(VersionKeyTest, CopiesTheOlderMinorVersion) {
  const VersionKeyCase& c = GetParam();
  WriteRegistry(std::string("[HKEY_CURRENT_USER\\Software\\Sarnol\\ClientUpdater\\") + c.seeded +
                "\\Updater]\r\n\"ExPathes\"=\"old list\"\r\n\r\n");

  Run({"/UPDATEMODE"});  // ends at the missing connection file, after the key is settled

  const std::optional<std::string> values =
      RegistryValues("\\Software\\Sarnol\\ClientUpdater\\7.12\\Updater");
  ASSERT_TRUE(values) << Registry();
  EXPECT_EQ(values->find("\"ExPathes\"=\"old list\"") != std::string::npos, c.copied) << *values;
}

INSTANTIATE_TEST_SUITE_P(Seeds, VersionKeyTest,
                         ::testing::Values(VersionKeyCase{"Previous", "7.11", true},
                                           VersionKeyCase{"OneBefore", "7.10", true},
                                           VersionKeyCase{"TooOld", "7.9", false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace sarnol::testing
