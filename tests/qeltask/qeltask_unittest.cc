// qeltask end to end: the built program against the built appserver on the loopback, over HTTP and
// over CORBA. A report job run to its end with its packets saved byte for byte, a failing task, a
// job stopped by a signal and cancelled on the server, a job lost when the server dies, password
// logins, and the command line's own errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/session/job_manager.h"
#include "server/demo/demo_tasks.h"
#include "tests/kernel/support/task_server.h"
#include "tests/support/app_server_process.h"
#include "tests/support/scripted_socket_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

extern char** environ;

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Starts the program with the arguments on a pseudo-terminal of its own; its pid (-1 when it
// could not start), the terminal's master side in `master`.
pid_t StartOnTerminal(std::vector<std::string> arguments, int& master) {
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void WriteAll(const stdfs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

// One run of the built qeltask in a session of its own (so it has no terminal), its standard input
// from a file, its output and errors into files.
class QeltaskProcess {
 public:
  QeltaskProcess(const stdfs::path& folder, std::vector<std::string> arguments,
                 const std::string& input)
      : out_(folder / "stdout"), err_(folder / "stderr") {
    const stdfs::path in = folder / "stdin";
    WriteAll(in, input);
    const std::string program = std::string(CU_BINARY_DIR) + "/qeltask";
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    if (::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~QeltaskProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  QeltaskProcess(const QeltaskProcess&) = delete;
  QeltaskProcess& operator=(const QeltaskProcess&) = delete;

  void Signal(int signal) const { ::kill(pid_, signal); }
  // The exit status; -1 when the program did not end by itself within a minute (it is then
  // killed) or was ended by a signal.
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }

 private:
  stdfs::path out_;
  stdfs::path err_;
  pid_t pid_ = -1;
};

struct QeltaskResult {
  int status;
  std::string out;
  std::string err;
};

enum class Transport { kHttp, kCorba };

// A demo server of its own with the given pause of each step of the demonstration tasks, a
// connection file for the transport, and a home of its own for the program.
class QeltaskTest : public ::testing::TestWithParam<Transport> {
 protected:
  void StartServer(int step_ms) {
    server_ = std::make_unique<AppServerProcess>(
        (dir_ / "server").string(), [step_ms](const std::string& release) {
          const stdfs::path ini = stdfs::path(release).parent_path() / "appserver.ini";
          std::string text = ReadAll(ini);
          const std::string key = "DemoStepMilliseconds=500";
          text.replace(text.find(key), key.size(),
                       "DemoStepMilliseconds=" + std::to_string(step_ms));
          WriteAll(ini, text);
        });
    ASSERT_TRUE(server_->Started());
    stdfs::create_directories(dir_ / "work");
    if (GetParam() == Transport::kHttp) {
      WriteAll(dir_ / "work" / "Qel2Clnt.ini",
               "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=" + server_->Url() + "\r\n");
    } else {
      WriteAll(dir_ / "work" / "Qel2Clnt.ini",
               "[CORBA]\r\nServer=127.0.0.1:" + std::to_string(server_->CorbaPort()) + "\r\n");
    }
  }

  std::unique_ptr<QeltaskProcess> Start(std::vector<std::string> arguments,
                                        const std::string& input = "") {
    arguments.insert(arguments.begin(),
                     {"--console", "--connection", (dir_ / "work" / "Qel2Clnt.ini").string()});
    return std::make_unique<QeltaskProcess>(dir_ / "work", std::move(arguments), input);
  }
  QeltaskResult Run(std::vector<std::string> arguments, const std::string& input = "") {
    auto process = Start(std::move(arguments), input);
    const int status = process->Wait();
    // A sanitizer's finding in the program shows whatever its exit status.
    EXPECT_EQ(process->Err().find("Sanitizer"), std::string::npos) << process->Err();
    EXPECT_EQ(process->Err().find("runtime error:"), std::string::npos) << process->Err();
    return {status, process->Out(), process->Err()};
  }
  // Waits until the request log has a line holding the text.
  bool LogShows(const std::string& text, std::size_t from = 0) const {
    for (int i = 0; i < 500; ++i) {
      const std::string log = server_->RequestLog();
      if (log.size() > from && log.find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The packet files left in the program's folder of received packets.
  std::vector<std::string> LeftPackets() const {
    std::vector<std::string> names;
    const stdfs::path temp = dir_ / "home" / "data" / "qeltask" / "temp";
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(temp, ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "home" / "data").string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "home" / "config").string()};
  ScopedEnv ui_{"CLIENTUPDATER_UI", std::string("console")};
  std::unique_ptr<AppServerProcess> server_;
};

TEST_P(QeltaskTest, ReportRunToItsEndWithItsPacketsSavedAsTheServerMadeThem) {
  StartServer(20);
  constexpr std::uint64_t kSize = 300000;  // data.bin goes by transfer, in 19 parts
  const auto expected = DemoReportFiles(kSize);
  const std::string task = "<DEMO action=\"report\" size=\"" + std::to_string(kSize) + "\"/>";
  // As a job polled by the job manager, and at once; the task from a file and from standard input.
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
  };
  WriteAll(dir_ / "task.xml", task);
  const Case cases[] = {
      {{"--job", "--out", (dir_ / "job").string(), (dir_ / "task.xml").string()}, ""},
      {{"--out", (dir_ / "now").string()}, task},
      // With the Qt windows (offscreen), the job manager on a Qt timer.
      {{"--qt", "--job", "--out", (dir_ / "qt").string()}, task},
  };
  ScopedEnv offscreen("QT_QPA_PLATFORM", std::string("offscreen"));
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir_ / "home").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    const QeltaskResult run = Run(c.arguments, c.input);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("<REPORT"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("files_for_transfer"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("Информация: Отчёт построен: 2 файла."), std::string::npos) << run.err;
    const stdfs::path out = c.arguments[c.arguments.size() - (c.input.empty() ? 2 : 1)];
    ASSERT_EQ(expected.size(), 2u);
    for (const auto& [ident, bytes] : expected) {
      EXPECT_TRUE(ReadAll(out / ident) == bytes) << ident;
      EXPECT_EQ(stdfs::status(out / ident).permissions() & stdfs::perms::others_all,
                stdfs::perms::none);
    }
    EXPECT_TRUE(LeftPackets().empty());
  }
  EXPECT_TRUE(LogShows("job 1 DEMO report ended: ok"));
  EXPECT_NE(server_->RequestLog().find("dropPart ok"), std::string::npos);

  // A second run into the same folder replaces nothing and fails with the file named; its packets
  // do not stay behind.
  const QeltaskResult again = Run({"--out", (dir_ / "now").string()}, task);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
  EXPECT_TRUE(ReadAll(dir_ / "now" / "data.bin") == expected[1].second);
  EXPECT_TRUE(LeftPackets().empty());

  // Without --out the packets are named as unsaved and deleted.
  const QeltaskResult unsaved = Run({}, task);
  EXPECT_EQ(unsaved.status, 0) << unsaved.err;
  EXPECT_NE(unsaved.err.find("2 data packet(s) not saved"), std::string::npos) << unsaved.err;
  EXPECT_TRUE(LeftPackets().empty());
}

// A link to nowhere planted under a packet's name in the output folder is not written through,
// whether the packet is moved in from the same file system or copied from another: the packet is
// refused with the name, the link stays, and nothing appears where it points. A link in place of
// a sub-result's folder is not followed.
TEST_P(QeltaskTest, LinkPlantedUnderAPacketsNameIsNotWrittenThrough) {
  StartServer(20);
  const auto expected = DemoReportFiles(1000);
  // The packets are saved in the order the server made them: the first before the second is
  // refused.
  ASSERT_EQ(expected.size(), 2u);
  const std::string ident = expected[1].first;
  const std::string task = "<DEMO action=\"report\" size=\"1000\"/>";
  struct stat tmp_st, shm_st;
  const bool shm_apart = ::stat(dir_.str().c_str(), &tmp_st) == 0 &&
                         ::stat("/dev/shm", &shm_st) == 0 && tmp_st.st_dev != shm_st.st_dev;
  for (const bool other_file_system : {false, true}) {
    SCOPED_TRACE(other_file_system ? "copied from another file system" : "moved in");
    std::optional<TempDir> shm;
    std::optional<ScopedEnv> data_home;
    if (other_file_system) {
      if (!shm_apart) continue;
      const ScopedEnv shm_tmp("TMPDIR", std::string("/dev/shm"));
      shm.emplace();
      data_home.emplace("XDG_DATA_HOME", shm->str());
    }
    const stdfs::path out = dir_ / (other_file_system ? "out-copied" : "out-moved");
    const stdfs::path outside = dir_ / (other_file_system ? "outside-copied" : "outside-moved");
    stdfs::create_directories(out);
    stdfs::create_directories(outside);
    stdfs::create_symlink(outside / ident, out / ident);

    const QeltaskResult run = Run({"--out", out.string()}, task);

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("\"" + (out / ident).string() + "\" exists already and is not replaced"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(stdfs::is_symlink(out / ident));
    EXPECT_TRUE(stdfs::is_empty(outside));
    EXPECT_TRUE(ReadAll(out / expected[0].first) == expected[0].second);
    EXPECT_EQ(run.out, "");
  }
  // A link planted under the name of a compound task's sub-result folder is not followed either.
  const stdfs::path out = dir_ / "out-compound";
  const stdfs::path outside = dir_ / "outside-compound";
  stdfs::create_directories(out);
  stdfs::create_directories(outside);
  stdfs::create_directory_symlink(outside, out / "0");
  const QeltaskResult compound = Run({"--out", out.string()}, "<TASK>" + task + "</TASK>");
  EXPECT_EQ(compound.status, 1);
  EXPECT_NE(compound.err.find("the folder \"" + (out / "0").string() + "\" cannot be created"),
            std::string::npos)
      << compound.err;
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_TRUE(LeftPackets().empty());
}

TEST_P(QeltaskTest, FailingTasksEndWithTheServersErrorAndStatus1) {
  StartServer(20);
  struct Case {
    std::vector<std::string> arguments;
    std::string task;
    std::string message;
  };
  const Case cases[] = {
      {{"--job"},
       "<DEMO action=\"fail\"/>",
       "error 1001: Демонстрационная ошибка сервера: данные отчёта не сходятся."},
      {{}, "<DEMO action=\"fail\"/>", "error 1001: Демонстрационная ошибка сервера"},
      // Without a terminal to ask on, the ignorable error is not ignored.
      {{"--job"},
       "<DEMO action=\"ignorable\"/>",
       "\nОтклонено: нет терминала, на котором можно ответить.\n"},
      {{}, "<DEMO action=\"ignorable\"/>", "error 2001: Остатки на складе меньше нуля."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    const QeltaskResult run = Run(c.arguments, c.task);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // Ignored by the task itself, it succeeds with a warning on standard error.
  const QeltaskResult ignored =
      Run({"--job"}, "<DEMO action=\"ignorable\"><ignore_exception id=\"2001\"/></DEMO>");
  EXPECT_EQ(ignored.status, 0) << ignored.err;
  EXPECT_NE(ignored.out.find("<DEMO_CHECK"), std::string::npos) << ignored.out;
  EXPECT_NE(ignored.err.find("Предупреждение: "), std::string::npos) << ignored.err;
}

// A display left over from a terminal session that is gone: the console takes the place of the
// windows, and the task runs as usual, instead of the window library ending the program.
TEST_P(QeltaskTest, StaleDisplayFallsBackToTheConsole) {
  StartServer(20);
  const ScopedEnv ui("CLIENTUPDATER_UI", std::nullopt);
  const ScopedEnv display("DISPLAY", ":97");
  const ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  const ScopedEnv qpa("QT_QPA_PLATFORM", std::nullopt);
  if (stdfs::exists("/tmp/.X11-unix/X97")) GTEST_SKIP() << "display :97 is there";
  QeltaskProcess process(dir_ / "work", {"--connection", (dir_ / "work" / "Qel2Clnt.ini").string()},
                         "<DEMO action=\"ignorable\"><ignore_exception id=\"2001\"/></DEMO>");

  EXPECT_EQ(process.Wait(), 0) << process.Err();
  EXPECT_NE(process.Out().find("<DEMO_CHECK"), std::string::npos) << process.Out();
  // The console's kind of message, on standard error.
  EXPECT_NE(process.Err().find("Предупреждение: "), std::string::npos) << process.Err();
}

// Ctrl+C is the progress line's Cancel: the job is cancelled and followed to its end, whose error
// the program ends with. SIGTERM stops the program at once, cancelling the job on its way out.
TEST_P(QeltaskTest, SignalCancelsTheRunningJobAndEndsTheProgram) {
  StartServer(1000);  // the report takes 9 seconds
  struct Case {
    int signal;
    int status;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {SIGINT, 1, {"Задание отменено."}},
      {SIGTERM, 3, {"stopped by a signal", " cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    const std::size_t log_before = server_->RequestLog().size();
    auto process = Start({"--job"}, "<DEMO action=\"report\"/>");
    ASSERT_TRUE(LogShows("DEMO report ok", log_before));  // the job has started
    // and the program follows it: its progress line is drawn once Ctrl+C is the display's to take.
    for (int i = 0; i < 500 && process->Err().empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(process->Err().empty());
    process->Signal(c.signal);
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_EQ(process->Wait(), c.status);
    // Well before the job would end by itself (9 s, and its result fetched later still).
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
    for (const std::string& message : c.messages) {
      EXPECT_NE(process->Err().find(message), std::string::npos) << process->Err();
    }
    EXPECT_EQ(process->Out(), "");
    const std::string log = server_->RequestLog().substr(log_before);
    EXPECT_NE(log.find("job_cancel "), std::string::npos) << log;
    EXPECT_EQ(log.find("job_cancel ", log.find("job_cancel ") + 1), std::string::npos) << log;
    EXPECT_NE(log.find("SESSIONPROVIDER logout ok"), std::string::npos) << log;
  }
  EXPECT_TRUE(LogShows("DEMO report ended: cancelled"));

  // --max-time stops a job the same way.
  const QeltaskResult late = Run({"--job", "--max-time", "1"}, "<DEMO action=\"report\"/>");
  EXPECT_EQ(late.status, 3);
  EXPECT_NE(late.err.find("--max-time"), std::string::npos) << late.err;
}

TEST_P(QeltaskTest, JobLostWhenTheServerDies) {
  StartServer(1000);
  auto process = Start({"--job"}, "<DEMO action=\"report\"/>");
  ASSERT_TRUE(LogShows("DEMO report ok"));
  server_->Kill();
  EXPECT_EQ(process->Wait(), 1);
  EXPECT_NE(process->Err().find(kJobLostMessage), std::string::npos) << process->Err();
  EXPECT_EQ(process->Out(), "");
}

TEST_P(QeltaskTest, PasswordLogins) {
  StartServer(20);
  const std::string task = "<DEMO action=\"ignorable\"><ignore_exception id=\"2001\"/></DEMO>";
  auto password_file = [this](const std::string& name, const std::string& text, int mode) {
    const stdfs::path file = dir_ / name;
    WriteAll(file, text);
    ::chmod(file.c_str(), mode);
    return file.string();
  };
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    int status;
    std::string message;  // on standard error
  };
  const Case cases[] = {
      {"right password",
       {"--user", "demo", "--password-file", password_file("right", "demo\n", 0600)},
       0,
       ""},
      {"CRLF ends the line",
       {"-u", "DEMO", "--password-file", password_file("crlf", "demo\r\nrest\r\n", 0400)},
       0,
       ""},
      {"wrong password",
       {"--user", "demo", "--password-file", password_file("wrong", "demo2", 0600)},
       1,
       "the session cannot be opened: "},
      {"file others may read",
       {"--user", "demo", "--password-file", password_file("shared", "demo\n", 0644)},
       2,
       "chmod 600"},
      {"no terminal to ask on", {"--user", "demo"}, 2, "--password-file"},
      {"password on the command line",
       {"--user", "demo", "--password", "demo"},
       2,
       "never taken from the command line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QeltaskResult run = Run(c.arguments, task);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("<DEMO_CHECK") != std::string::npos, c.status == 0) << run.out;
    EXPECT_EQ(run.err.find("demo2"), std::string::npos);
  }
  // The password never reaches the request log; the two right logins are there.
  const std::string log = server_->RequestLog();
  EXPECT_EQ(log.find("demo2"), std::string::npos);
  std::size_t logins = 0;
  for (std::size_t at = 0; (at = log.find("SESSIONPROVIDER login ok", at)) != std::string::npos;
       ++at) {
    ++logins;
  }
  EXPECT_EQ(logins, 2u);
}

// The password asked on the terminal: without echo, and Ctrl+C at the prompt ends the program
// with nothing sent.
TEST_P(QeltaskTest, PasswordAskedOnTheTerminalWithoutEcho) {
  StartServer(20);
  const std::string task = (dir_ / "task.xml").string();
  WriteAll(task, "<DEMO action=\"ignorable\"><ignore_exception id=\"2001\"/></DEMO>");
  struct Case {
    const char* typed;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"demo\n", 0, "<DEMO_CHECK"},
      {"wrong\n", 1, "the session cannot be opened"},
      {"\x03", 3, "no password given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::size_t log_before = server_->RequestLog().size();
    std::vector<std::string> arguments = {std::string(CU_BINARY_DIR) + "/qeltask",
                                          "--console",
                                          "--connection",
                                          (dir_ / "work" / "Qel2Clnt.ini").string(),
                                          "--user",
                                          "demo",
                                          task};
    int master = -1;
    const pid_t pid = StartOnTerminal(std::move(arguments), master);
    ASSERT_GE(pid, 0);
    // Everything the terminal shows, until the program ends.
    std::string screen;
    bool typed = false;
    for (int i = 0; i < 1500; ++i) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        screen.append(buffer, static_cast<std::size_t>(n));
      }
      if (!typed && screen.find("Password for demo: ") != std::string::npos) {
        std::this_thread::sleep_for(50ms);  // the echo is turned off once the prompt is out
        ASSERT_EQ(::write(master, c.typed, std::strlen(c.typed)),
                  static_cast<ssize_t>(std::strlen(c.typed)));
        typed = true;
      }
    }
    int status = 0;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(typed) << screen;
    EXPECT_TRUE(WIFEXITED(status)) << screen;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << screen;
    EXPECT_NE(screen.find(c.message), std::string::npos) << screen;
    EXPECT_EQ(screen.find("demo\r\n"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("wrong"), std::string::npos) << screen;
    const std::string log = server_->RequestLog().substr(log_before);
    EXPECT_EQ(log.find("login") != std::string::npos, c.status != 3) << log;
  }
}

// What a server writes into its texts reaches the terminal with its controls shown as codes: a
// title change in a hint and in an error, a clearing of the screen in the result. The result on
// standard output is data and stays byte for byte, unless standard output is the terminal.
TEST(QeltaskPeerTexts, ControlsFromTheServerAreShownAsCodes) {
  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv data("XDG_DATA_HOME", (dir / "home" / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "home" / "config").string());
  ScopedEnv ui("CLIENTUPDATER_UI", std::string("console"));
  ScriptedSocketServer server;
  const std::string ini = (dir / "Qel2Clnt.ini").string();
  WriteAll(ini, "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=" + server.Url("/") + "\r\n");
  const std::string title = "\x1b]0;owned\x07";
  const std::string result = "<REPORT><![CDATA[\x1b[2J\x1b[8mhidden]]></REPORT>";
  const auto script = [&](const std::string& reply) {
    server.Reply("<SESSIONPROVIDER/>");
    server.Reply("<SESSIONPROVIDER SESSION_ID=\"42\"/>");
    server.Reply(reply);
    server.Reply("<SESSIONPROVIDER/>");
  };

  // A hint, and the result, on files.
  script("<REPORT><HINTS><HINT>" + title + "Hint</HINT></HINTS><![CDATA[\x1b[2J\x1b[8mhidden]]>" +
         "</REPORT>");
  QeltaskProcess hinted(dir.path(), {"--console", "--connection", ini}, "<DEMO/>");
  EXPECT_EQ(hinted.Wait(), 0) << hinted.Err();
  EXPECT_NE(hinted.Err().find("Информация: \\x1b]0;owned\\x07Hint\n"), std::string::npos)
      << hinted.Err();
  EXPECT_EQ(hinted.Err().find('\x1b'), std::string::npos) << hinted.Err();
  EXPECT_EQ(hinted.Out(), result + "\n");

  // An error.
  script("error: <ERROR code=\"7\"><MESSAGE><![CDATA[Refused" + title +
         "\x1b[2J]]></MESSAGE></ERROR>");
  QeltaskProcess failed(dir.path(), {"--console", "--connection", ini}, "<DEMO/>");
  EXPECT_EQ(failed.Wait(), 1) << failed.Err();
  EXPECT_NE(failed.Err().find("Refused\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos)
      << failed.Err();
  EXPECT_EQ(failed.Err().find('\x1b'), std::string::npos) << failed.Err();

  // The result on a terminal.
  script(result);
  WriteAll(dir / "task.xml", "<DEMO/>");
  std::vector<std::string> arguments = {std::string(CU_BINARY_DIR) + "/qeltask", "--console",
                                        "--connection", ini, (dir / "task.xml").string()};
  int master = -1;
  const pid_t pid = StartOnTerminal(std::move(arguments), master);
  ASSERT_GE(pid, 0);
  std::string screen;
  for (int i = 0; i < 1500; ++i) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_NE(screen.find("<REPORT><![CDATA[\\x1b[2J\\x1b[8mhidden]]></REPORT>"), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
}

// The job's captions on the console's progress line are the server's: their controls are shown as
// codes there too.
TEST(QeltaskPeerTexts, JobCaptionsOnTheProgressLineShowControlsAsCodes) {
  TempDir dir;
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv data("XDG_DATA_HOME", (dir / "home" / "data").string());
  ScopedEnv config("XDG_CONFIG_HOME", (dir / "home" / "config").string());
  ScopedEnv ui("CLIENTUPDATER_UI", std::string("console"));
  TaskServer server;
  server.SetHandler([](const TaskCall& call) -> TaskReply {
    if (call.method == "job_process") {
      const XmlElement task = call.Task();
      if (task && task.Name() == "SESSIONPROVIDER") {
        return {task.Attribute("action") == "login" ? "<SESSIONPROVIDER SESSION_ID=\"42\"/>"
                                                    : "<SESSIONPROVIDER/>"};
      }
      if (task && task.Name() == "HEART_BEAT") return {"<HEART_BEAT/>"};
      return {"job started:31"};
    }
    if (call.method == "job_get_status") {
      return {
          "<JOB><status global_work_amount=\"3\" global_completion_status=\"3\" "
          "global_task_name=\"Отчёт\x1b]0;owned\x07\" local_work_amount=\"10\" "
          "local_completion_status=\"4\" local_task_name=\"\x1b[2JЛист\"/></JOB>"};
    }
    if (call.method == "job_fetch") return {"<R ok=\"1\"/>"};
    return {"", 500};
  });
  const std::string ini = (dir / "Qel2Clnt.ini").string();
  WriteAll(ini, "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=" + server.Url() + "\r\n");

  QeltaskProcess run(dir.path(), {"--console", "--job", "--connection", ini}, "<DEMO/>");

  EXPECT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_NE(run.Err().find("Отчёт\\x1b]0;owned\\x07 3/3; \\x1b[2JЛист 4/10"), std::string::npos)
      << run.Err();
  EXPECT_EQ(run.Err().find('\x1b'), std::string::npos) << run.Err();
  EXPECT_EQ(run.Out(), "<R ok=\"1\"/>\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, QeltaskTest,
                         ::testing::Values(Transport::kHttp, Transport::kCorba),
                         [](const auto& param_info) {
                           return param_info.param == Transport::kHttp ? "Http" : "Corba";
                         });

// The command line's own errors: status 2 before any connection, with a message; --help lists
// every option and --version names the program's version.
TEST(QeltaskCommandLine, UsageErrorsHelpAndVersion) {
  TempDir dir;
  ScopedEnv ui("CLIENTUPDATER_UI", std::string("console"));
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  WriteAll(dir / "Qel2Clnt.ini",
           "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=http://127.0.0.1:9/\r\n");
  const std::string ini = (dir / "Qel2Clnt.ini").string();
  WriteAll(dir / "report.txt", "kept");
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, "", 2, "unknown option --bogus"},
      {{"--connection", ini, "--timeout", "0"}, "", 2, "--timeout needs a whole number"},
      {{"--connection", ini, "--out"}, "", 2, "--out needs a value"},
      {{"--connection", ini, "--password-file", "x"}, "", 2, "--password-file needs --user"},
      {{"--connection", (dir / "missing.ini").string()}, "<A/>", 2, "is missing"},
      {{"--connection", ini}, "<not xml", 2, "the task is no XML"},
      {{"--connection", ini}, "", 2, "the task is"},
      {{"--connection", ini, (dir / "none.xml").string()}, "", 2, "task file"},
      // An output folder that cannot take the packets is refused before the task is sent.
      {{"--connection", ini, "--out", (dir / "report.txt").string()},
       "<DEMO action=\"fail\"/>",
       2,
       "report.txt\" is a file, not a folder"},
      {{"--connection", ini, "--out", (dir / "report.txt" / "2027" / "01").string()},
       "<DEMO action=\"fail\"/>",
       2,
       "cannot be created: \"" + (dir / "report.txt").string() + "\" is a file"},
      // Nothing listens on port 9: the session cannot be opened.
      {{"--connection", ini, "--timeout", "5"},
       "<DEMO action=\"fail\"/>",
       1,
       "the session cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    QeltaskProcess process(dir.path(), c.arguments, c.input);
    EXPECT_EQ(process.Wait(), c.status) << process.Err();
    EXPECT_NE(process.Err().find(c.message), std::string::npos) << process.Err();
  }
  QeltaskProcess help(dir.path(), {"--help"}, "");
  EXPECT_EQ(help.Wait(), 0);
  for (const char* option : {"--connection", "--user", "--password-file", "--task", "--job",
                             "--out", "--timeout", "--max-time", "--budget", "--console", "--qt"}) {
    EXPECT_NE(help.Out().find(option), std::string::npos) << option;
  }
  EXPECT_EQ(ReadAll(dir / "report.txt"), "kept");
  QeltaskProcess version(dir.path(), {"--version"}, "");
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Out(), "qeltask " CU_VERSION "\n");
}

}  // namespace
}  // namespace sarnol::testing
