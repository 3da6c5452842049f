// The program as a user's client runs it: a client folder holding a copy of the built
// ClientUpdater, the fake client as MainController.exe and a connection file; a home of its own
// (HOME, XDG_*, TMPDIR) with the console front end; and the application server in process,
// publishing a demo release whose MainController.exe is the same fake client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/demo/demo_release.h"
#include "server/http/app_server.h"
#include "tests/support/fake_client.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace sarnol::testing {

namespace stdfs = std::filesystem;

inline std::string ReadText(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteText(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The boot log's event texts, without their time stamps and line ends.
inline std::vector<std::string> LogEvents(const std::string& log) {
  std::vector<std::string> events;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find("\r\n", start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    // "dd.mm.yyyy hh:mm:ss text", or the date alone at midnight.
    const size_t time_end = line.size() > 19 && line[13] == ':' ? 19 : 10;
    events.push_back(line.size() > time_end ? line.substr(time_end + 1) : line);
    start = end + 2;
  }
  return events;
}

struct ProgramRun {
  int status = -1;  // exit status; -1 when killed or timed out
  std::string out;  // standard output
  std::string err;  // standard error
};

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest()
      : home_env_("HOME", (dir_ / "home").string()),
        data_env_("XDG_DATA_HOME", (dir_ / "home/data").string()),
        config_env_("XDG_CONFIG_HOME", (dir_ / "home/config").string()),
        runtime_env_("XDG_RUNTIME_DIR", (dir_ / "home/runtime").string()),
        tmp_env_("TMPDIR", (dir_ / "home/tmp").string()),
        ui_env_("CLIENTUPDATER_UI", "console"),
        client_folder_(dir_ / "client") {
    for (const char* sub : {"home/data", "home/config", "home/runtime", "home/tmp", "client"}) {
      stdfs::create_directories(dir_ / sub);
    }
    stdfs::copy_file(std::string(CU_BINARY_DIR) + "/ClientUpdater",
                     client_folder_ / "ClientUpdater");
    fake_client_ = std::make_unique<FakeClient>(client_folder_ / "MainController.exe");
  }

  ~ProgramTest() override {
    if (terminal_ >= 0) ::close(terminal_);
    if (server_) {
      server_->Stop();
      server_thread_.join();
    }
  }

  // Publishes the demo release with the update kind, share folder and path list given, and
  // points the connection file at it.
  void StartServer(const std::string& update_kind, const std::string& share_folder = "",
                   const std::string& path_list = "") {
    demo_ = MakeDemoRelease((dir_ / "server").string());
    stdfs::copy_file(client_folder_ / "MainController.exe",
                     stdfs::path(demo_.folder) / "MainController.exe",
                     stdfs::copy_options::overwrite_existing);
    ServerSettings settings = ServerSettings::Load(demo_.settings_file);
    settings.release.update_kind = update_kind;
    settings.release.share_folder = share_folder;
    settings.release.path_list = path_list;
    settings.log_file = (dir_ / "requests.log").string();
    if (adjust_server_) adjust_server_(settings);
    if (corba_) settings.corba_port = 0;
    if (!corba_ssl_folder_.empty()) {
      // SSL alone: the front has no plain port.
      settings.corba_port = -1;
      settings.corba_ssl_port = 0;
      settings.corba_certificate_file = corba_ssl_folder_ + "/server.pem";
      settings.corba_key_file = corba_ssl_folder_ + "/server.key";
      settings.corba_authority_file = corba_ssl_folder_ + "/ca.pem";
    }
    server_ = std::make_unique<AppServer>(std::move(settings));
    server_->Bind();
    server_thread_ = std::thread([this] { server_->Run(); });
    if (!corba_ssl_folder_.empty()) {
      WriteCorbaSslConnectionFile();
    } else if (corba_) {
      WriteCorbaConnectionFile("127.0.0.1:" + std::to_string(server_->CorbaPort()));
    } else {
      WriteConnectionFile(server_->Url());
    }
  }

  // A connection file of the CORBA transport (no ServerMode) with the "Server" list (and further
  // lines of the section CORBA), and the built COM library in the client folder.
  void WriteCorbaConnectionFile(const std::string& servers, const std::string& more = {}) {
    WriteText(client_folder_ / "Qel2Clnt.ini",
              "[COMMON]\r\nLibPath=\r\n[SERVER]\r\nInteractive=FALSE\r\n[CORBA]\r\nServer=" +
                  servers + "\r\n" + more);
    stdfs::copy_file(std::string(CU_BINARY_DIR) + "/servintf.dll", client_folder_ / "servintf.dll",
                     stdfs::copy_options::overwrite_existing);
  }

  // The same for the server's SSL port, with UseSSL and the test certificate provider, a
  // component library of the client folder.
  void WriteCorbaSslConnectionFile() {
    WriteCorbaConnectionFile("127.0.0.1:" + std::to_string(server_->CorbaSslPort()),
                             "UseSSL=TRUE\r\nSSLProvider=SarnolTestSSL.CertificateProvider\r\n");
    stdfs::copy_file(std::string(CU_BINARY_DIR) + "/tests/ssl_test_provider.ocx",
                     client_folder_ / "ssl_test_provider.ocx",
                     stdfs::copy_options::overwrite_existing);
  }

  void WriteConnectionFile(const std::string& url) {
    WriteText(
        client_folder_ / "Qel2Clnt.ini",
        "[COMMON]\r\nLibPath=\r\n[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=" + url + "\r\n");
  }

  // A URL where nothing listens.
  static std::string UnreachableUrl() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  }

  // Runs the client folder's ClientUpdater with the arguments, standard input from /dev/null, in
  // the client folder; kills it after a minute.
  ProgramRun Run(const std::vector<std::string>& arguments) {
    ProgramRun run;
    const stdfs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const pid_t pid = SpawnToFiles(arguments, out, err, nullptr);
    if (pid <= 0) return run;
    run.status = WaitFor(pid);
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
  }

  // Starts the client folder's ClientUpdater without waiting for it, as another user on the same
  // machine would: with a runtime folder of its own (so that its single-instance lock is another
  // one), standard input from /dev/null and its output in files named after the user.
  pid_t StartAsUser(const std::string& user, const std::vector<std::string>& arguments) {
    const stdfs::path runtime = dir_ / "home" / ("runtime-" + user);
    stdfs::create_directories(runtime);
    std::vector<std::string> variables;
    for (char** v = environ; *v; ++v) {
      if (!std::string(*v).starts_with("XDG_RUNTIME_DIR=")) variables.emplace_back(*v);
    }
    variables.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    std::vector<char*> env;
    for (std::string& v : variables) env.push_back(v.data());
    env.push_back(nullptr);
    return SpawnToFiles(arguments, dir_ / (user + ".out"), dir_ / (user + ".err"), env.data());
  }

  // Starts the client folder's ClientUpdater in the client folder with standard input from
  // /dev/null and its output in the two files; the environment given, or this process's.
  pid_t SpawnToFiles(const std::vector<std::string>& arguments, const stdfs::path& out,
                     const stdfs::path& err, char* const* env) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addchdir_np(&actions, client_folder_.c_str());
    const pid_t pid = Spawn(arguments, &actions, env ? env : environ);
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Starts ClientUpdater in the client folder (as the current folder) on a pseudo-terminal; the
  // test talks to it through Terminal().
  pid_t StartOnTerminal(const std::vector<std::string>& arguments) {
    int follower = -1;
    if (::openpty(&terminal_, &follower, nullptr, nullptr, nullptr) != 0) return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      ::posix_spawn_file_actions_adddup2(&actions, follower, fd);
    }
    ::posix_spawn_file_actions_addclose(&actions, terminal_);
    ::posix_spawn_file_actions_addchdir_np(&actions, client_folder_.c_str());
    const pid_t pid = Spawn(arguments, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(follower);
    return pid;
  }

  // Reads the terminal until its text holds `what` (true) or ten seconds pass (false).
  bool ReadUntil(const std::string& what) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (screen_.find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{terminal_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(terminal_, buffer, sizeof buffer);
      if (got <= 0) return screen_.find(what) != std::string::npos;
      screen_.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }
  void Type(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(terminal_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The exit status of a started program, which is killed after a minute (-1).
  static int WaitFor(pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string BootLog(const std::string& name = "QelBoot.log") const {
    return ReadText(dir_ / "home/data/ClientUpdater/ClientLog" / name);
  }
  std::string Registry() const { return ReadText(dir_ / "home/config/sarnol/user.reg"); }
  // The values of a key of the current user's hive (\Software\...) as the export format writes
  // them; nothing when the key is missing.
  std::optional<std::string> RegistryValues(const std::string& key) const {
    const std::string registry = Registry();
    const std::string header = "[HKEY_CURRENT_USER" + key + "]\r\n";
    const size_t at = registry.find(header);
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + header.size();
    return registry.substr(start, registry.find("\r\n[", start) - start);
  }
  // Seeds the current user's hive with the text of keys and values in the export format.
  void WriteRegistry(const std::string& keys) {
    WriteText(dir_ / "home/config/sarnol/user.reg",
              "Windows Registry Editor Version 5.00\r\n\r\n" + keys);
  }

  TempDir dir_;
  ScopedEnv home_env_, data_env_, config_env_, runtime_env_, tmp_env_, ui_env_;
  stdfs::path client_folder_;
  std::unique_ptr<FakeClient> fake_client_;
  DemoRelease demo_;
  bool corba_ = false;  // StartServer serves over CORBA as well, and the client uses it
  // When set, StartServer lets it change the server's settings before the server starts.
  std::function<void(ServerSettings&)> adjust_server_;
  // When set, StartServer serves CORBA over SSL only, with the certificates of this folder
  // (server.pem, server.key, ca.pem), and the client logs in over SSL with the test certificate
  // provider (ssl_test_provider.ocx in the client folder) answering from the same folder.
  std::string corba_ssl_folder_;
  std::unique_ptr<AppServer> server_;
  std::thread server_thread_;
  int terminal_ = -1;
  std::string screen_;

 private:
  pid_t Spawn(const std::vector<std::string>& arguments, const posix_spawn_file_actions_t* actions,
              char* const* env = environ) {
    const std::string program = (client_folder_ / "ClientUpdater").string();
    std::vector<std::string> args = arguments;
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The actions make the client folder current, as a client starts the program.
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), env) != 0) {
      pid = -1;
    }
    return pid;
  }
};

}  // namespace sarnol::testing
