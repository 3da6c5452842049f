// The built appserver at run time, as an administrator meets it: SIGHUP reopening the log after
// logrotate and the server still stopping cleanly after it, the log's line and the listing of the
// release's manifest, a second server on a port in use refused, and a burst of connections from one
// address queued by the system and all answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/codecs/publisher_signature.h"
#include "client/platform/os/file_system.h"
#include "client/updater/2_description/release_folder.h"
#include "client/updater/2_description/release_manifest.h"
#include "tests/server/app_server_fixture.h"
#include "tests/server/server_pressure.h"
#include "tests/support/app_server_process.h"
#include "tests/support/spawn_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Waits up to 30 seconds for the file to hold the text.
bool WaitForText(const std::string& path, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (ReadAll(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

const std::string kSessionCheck =
    "method=job_process&sessionid=0&task=" +
    HttpEncode("<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"nobody\"/>");

bool Answers(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  const auto result = client.Post("/", kSessionCheck, kFormType);
  return result && result->status == 200 &&
         result->body.find("session_already_exists") != std::string::npos;
}

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built appserver with the arguments to its end (killed after 30 seconds: -1).
ProgramRun RunAppServer(const std::vector<std::string>& arguments, const std::string& folder) {
  const std::string out = folder + "/second.out";
  const std::string err = folder + "/second.err";
  ProgramRun run;
  const pid_t pid =
      SpawnProgram(std::string(CU_BINARY_DIR) + "/server/appserver", arguments, {out, err});
  if (pid < 0) return run;
  const auto until = std::chrono::steady_clock::now() + 30s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  return run;
}

// Signs the release folder as the publisher's tool does, with the serial, valid for a day.
void SignRelease(const std::string& folder, const SecretText& key, std::int64_t serial) {
  ReleaseManifest manifest;
  manifest.serial = serial;
  manifest.expires = static_cast<std::int64_t>(std::time(nullptr)) + 86400;
  manifest.files = ManifestFilesOf(fs::WindowsPath(folder));
  WriteFile(folder + "/release.manifest", SignedManifestText(manifest, key));
}

TEST(AppServerRunTest, SighupReopensTheLogAndSigtermStillStopsCleanly) {
  TempDir dir;
  AppServerProcess server(dir.str());
  ASSERT_TRUE(server.Started());
  const std::string log = server.LogFile();
  const std::string rotated = log + ".1";
  stdfs::rename(log, rotated);  // as logrotate does before it sends SIGHUP

  ASSERT_TRUE(server.Signal(SIGHUP));
  ASSERT_TRUE(WaitForText(log, "settings read again from " + server.SettingsFile()))
      << ReadAll(log);
  EXPECT_NE(ReadAll(log).find(" log file reopened\n"), std::string::npos) << ReadAll(log);
  EXPECT_TRUE(Answers(server.Port()));
  EXPECT_NE(ReadAll(log).find(" SESSIONPROVIDER check_sessions_count ok "), std::string::npos);

  // The rotated file got nothing after the signal.
  const std::string old = ReadAll(rotated);
  EXPECT_NE(old.find("listening on"), std::string::npos) << old;
  EXPECT_EQ(old.find("reopened"), std::string::npos) << old;
  EXPECT_EQ(old.find("check_sessions_count"), std::string::npos) << old;

  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_NE(ReadAll(log).find(" stopped\n"), std::string::npos) << ReadAll(log);
}

// One line at the start and after each SIGHUP tells the administrator whether the published
// release is the one its manifest lists.
TEST(AppServerRunTest, TheLogTellsOfTheReleasesManifestAtStartAndAfterSighup) {
  TempDir dir;
  AppServerProcess server(dir.str());
  ASSERT_TRUE(server.Started());
  const std::string release = dir.str() + "/release";
  EXPECT_TRUE(WaitForText(server.LogFile(),
                          "/release: no release.manifest (updaters with "
                          "PublisherKeys set refuse the release)\n"))
      << ReadAll(server.LogFile());

  const Ed25519KeyPair key = GenerateEd25519Key();
  SignRelease(release, key.private_key_pem, 3);
  ASSERT_TRUE(server.Signal(SIGHUP));
  EXPECT_TRUE(WaitForText(server.LogFile(), "/release: manifest serial 3, expires "))
      << ReadAll(server.LogFile());
  EXPECT_TRUE(WaitForText(server.LogFile(), ", matches the release's files\n"))
      << ReadAll(server.LogFile());

  WriteFile(release + "/MainController.exe", "changed after signing");
  ASSERT_TRUE(server.Signal(SIGHUP));
  EXPECT_TRUE(WaitForText(server.LogFile(),
                          ", does not match the release's files: 1 changed, 0 missing, 0 unlisted "
                          "(appserver --list-release names them)\n"))
      << ReadAll(server.LogFile());
}

// --list-release checks the signature against the keys given, in the form PublisherKeys holds
// them; a key that is none is a wrong command line.
TEST(AppServerRunTest, ListReleaseChecksTheSignatureAgainstTheKeysGiven) {
  TempDir dir;
  ASSERT_EQ(RunAppServer({"--make-demo-release", dir.str()}, dir.str()).status, 0);
  const Ed25519KeyPair key = GenerateEd25519Key();
  const std::string other = GenerateEd25519Key().public_key;
  SignRelease(dir.str() + "/release", key.private_key_pem, 12);
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const std::string settings = dir.str() + "/appserver.ini";
  const Case cases[] = {
      {{"--list-release", settings, "--public-key", other + ";" + key.public_key},
       0,
       "  signed by key 2 of the 2 given\n  the release's files match it\n",
       ""},
      {{"--list-release", settings, "--public-key", other},
       0,
       "  NOT signed by any key given\n",
       ""},
      {{"--list-release", settings, "--public-key", "AAAA"},
       2,
       "",
       "appserver: --public-key: not an Ed25519 public key (the base64 line qelsign keygen "
       "prints): AAAA\n"},
      {{"--settings", settings, "--public-key", key.public_key},
       2,
       "",
       "appserver: --public-key goes with --list-release\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const ProgramRun run = RunAppServer(c.arguments, dir.str());
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

TEST(AppServerRunTest, ASecondServerOnAPortInUseIsRefused) {
  TempDir dir;
  AppServerProcess first((dir / "first").string());
  ASSERT_TRUE(first.Started());
  struct Case {
    const char* name;
    std::vector<std::string> ports;
    std::string message;
  };
  const std::string http = std::to_string(first.Port());
  const std::string corba = std::to_string(first.CorbaPort());
  const Case cases[] = {
      {"HTTP",
       {"--port", http},
       "appserver: Exception: Cannot listen on 127.0.0.1:" + http +
           ": the port is in use (another server listens on it)\n"},
      {"CORBA",
       {"--port", "0", "--corba-port", corba},
       "appserver: Exception: Cannot serve CORBA on giop:tcp:127.0.0.1:" + corba},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"--settings", first.SettingsFile(), "--log",
                                          dir.str() + "/second.log"};
    arguments.insert(arguments.end(), c.ports.begin(), c.ports.end());
    const ProgramRun run = RunAppServer(arguments, dir.str());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // The first one serves on, alone.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Answers(first.Port()));
  EXPECT_EQ(ReadAll(first.LogFile()).find("stopped"), std::string::npos);
}

// While the server is stopped, only the system accepts connections, up to the listen backlog;
// once it runs again, each is answered, however many come from the one address.
TEST(AppServerRunTest, ABurstOfConnectionsFromOneAddressIsQueuedAndAllAnswered) {
  constexpr int kConnections = 200;
  TempDir dir;
  AppServerProcess server(dir.str());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(server.Signal(SIGSTOP));

  std::vector<int> sockets;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
  }
  // Every connection is made by the system within the wait (a short backlog leaves the rest
  // retrying their handshake until the server accepts again).
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::vector<int> connected;
  for (const int fd : sockets) {
    pollfd p{fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    int error = -1;
    socklen_t length = sizeof error;
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      connected.push_back(fd);
    }
  }
  EXPECT_EQ(connected.size(), sockets.size());

  const std::string request =
      PostHead("Content-Type: " + std::string(kFormType) + "\r\nConnection: close\r\n",
               kSessionCheck.size()) +
      kSessionCheck;
  for (const int fd : connected) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    EXPECT_TRUE(SendAll(fd, request));
  }
  ASSERT_TRUE(server.Signal(SIGCONT));
  int answered = 0;
  for (const int fd : connected) {
    const std::string reply = ReadUntilClosed(fd, 30s);
    if (reply.starts_with("HTTP/1.1 200") &&
        reply.find("session_already_exists") != std::string::npos) {
      ++answered;
    }
  }
  for (const int fd : sockets) ::close(fd);
  EXPECT_EQ(answered, kConnections);
  EXPECT_EQ(ReadAll(server.LogFile()).find("connection refused"), std::string::npos);
}

}  // namespace
}  // namespace sarnol::testing
