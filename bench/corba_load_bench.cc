// The reference server's CORBA front under load, as a program of its own on loopback: the server
// update of a release of about 100 files over CORBA (the client's own code through the built
// servintf.dll), first alone and then while 32 connections hold six bytes of a GIOP header, 64
// hold a TLS handshake begun on the SSL port, and 8 anonymous sessions over HTTP keep starting
// demo reports with a large data file and never fetch them. Goals: the update under load within
// twice its time alone, and the server's peak resident size (VmHWM) under 512 MiB. Sizes come
// from the environment for quick runs: CORBA_LOAD_BENCH_FILES, _REPORT_MB, _ROUNDS.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench/bench_processes.h"
#include "bench/bench_session.h"
#include "bench/bench_settings.h"
#include "bench/client_tree.h"
#include "bench/load_verdict.h"
#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/codecs/compression.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/config/com_registry.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/transports/http/http_request.h"
#include "client/platform/os/file_system.h"
#include "client/updater/6_update/server_update.h"
#include "server/sessions/user_store.h"
#include "tests/server/server_pressure.h"
#include "tests/support/loopback_port.h"

namespace sarnol::bench {
namespace {

using namespace std::chrono_literals;

const std::uint64_t kFiles = Setting("CORBA_LOAD_BENCH_FILES", 100);
const std::uint64_t kReportMiB = Setting("CORBA_LOAD_BENCH_REPORT_MB", 60);
const std::uint64_t kRounds = Setting("CORBA_LOAD_BENCH_ROUNDS", 3);
constexpr int kHeaderHolders = 32;
constexpr int kHandshakeHolders = 64;
constexpr int kSessions = 8;

constexpr char kDescription[] =
    "<RESOURCELIST><RESOURCE><RESOURCE NAME='ALL' REQUIRED='1'><ITEM><ITEM PATH='*'/>"
    "<ITEM PATH='*\\*'/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>";

// The settings of the program appserver publishing the release over HTTP, CORBA and CORBA over
// SSL (a certificate of its own, made here with the openssl program).
stdfs::path WriteServerSettings(const stdfs::path& work, const stdfs::path& release, int corba_port,
                                int ssl_port) {
  const std::string cert = (work / "server.pem").string();
  const std::string key = (work / "server.key").string();
  Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + key +
        "' -out '" + cert + "' 2>/dev/null");
  std::ofstream(work / "resources.xml") << kDescription;
  std::ofstream(work / "appserver.ini")
      << "[RELEASE]\nFolder=" << release.string()
      << "\nResourceDescriptionFile=resources.xml\nUpdateKind=2\n[SERVER]\nPort=0\nCorbaPort="
      << corba_port << "\nCorbaSSLPort=" << ssl_port << "\nCorbaCertificateFile=" << cert
      << "\nCorbaKeyFile=" << key << "\nCorbaAuthorityFile=" << cert
      << "\nLogFile=" << (work / "requests.log").string()
      << "\n[JOBS]\nDemoStepMilliseconds=50\n[USERS]\nnobody="
      << UserStore::MakeStoredDigest("", 1000) << "\n";
  return work / "appserver.ini";
}

// Seconds of one update of the whole release into an empty client folder.
double TimedUpdate(const stdfs::path& client) {
  stdfs::remove_all(client);
  stdfs::create_directories(client);
  const auto start = std::chrono::steady_clock::now();
  ServerUpdate({"ALL"}, ElementFromText(kDescription, true), fs::WindowsPath(client.string()));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Connections that each send the bytes and then hold, until destroyed.
struct Holders {
  Holders(int port, int count, std::string_view bytes) {
    for (int i = 0; i < count; ++i) {
      const int fd = testing::ConnectFrom("127.0.0.2", port);
      if (fd < 0 || !testing::SendAll(fd, bytes)) ++failed;
      if (fd >= 0) fds.push_back(fd);
    }
  }
  ~Holders() {
    for (int fd : fds) ::close(fd);
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;
  std::vector<int> fds;
  int failed = 0;
};

// Anonymous sessions over HTTP, each starting large demo reports again and again and fetching
// none of them, until destroyed.
class ReportHoarders {
 public:
  ReportHoarders(int port, int sessions) {
    for (int i = 0; i < sessions; ++i) {
      threads_.emplace_back([this, port] {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60, 0);
        const std::int64_t session = Login(client);
        if (session == 0) return;
        const std::string task = "<DEMO action=\"report\" size=\"" +
                                 std::to_string(kReportMiB << 20) + "\" zip_result=\"0\"/>";
        while (!stop_) {
          const auto result = client.Post(
              "/",
              "method=job_start&sessionid=" + std::to_string(session) + "&task=" + HttpEncode(task),
              "application/x-www-form-urlencoded;charset=utf-8");
          const bool started = result && result->body.find("job_id") != std::string::npos;
          ++(started ? started_ : refused_);
          if (!started) std::this_thread::sleep_for(200ms);
        }
      });
    }
  }
  ~ReportHoarders() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  ReportHoarders(const ReportHoarders&) = delete;
  ReportHoarders& operator=(const ReportHoarders&) = delete;

  int started() const { return started_; }
  int refused() const { return refused_; }

 private:
  static std::int64_t Login(httplib::Client& client) {
    const std::string task = "<SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" +
                             PasswordDigest("") + "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>";
    const auto result = client.Post("/", "method=job_process&sessionid=0&task=" + HttpEncode(task),
                                    "application/x-www-form-urlencoded;charset=utf-8");
    if (!result) return 0;
    const std::string reply = BytesToText(result->body.data(), result->body.size());
    const std::size_t at = reply.find("SESSION_ID=\"");
    return at == std::string::npos ? 0 : std::atoll(reply.c_str() + at + 12);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::atomic<int> refused_{0};
  std::vector<std::thread> threads_;
};

int Main() {
  BenchFolder folder("corba_load_bench");
  const stdfs::path release = folder / "release";
  const std::uint64_t bytes = MakeLoadRelease(release, kFiles);
  stdfs::create_directories(folder / "log");
  BootLogFolder = fs::WindowsPath((folder / "log").string()) + "\\";

  const int corba_port = testing::UnusedLoopbackPort();
  const int ssl_port = testing::UnusedLoopbackPort();
  AppServerProcess server(CU_APPSERVER,
                          WriteServerSettings(folder.path(), release, corba_port, ssl_port));
  const stdfs::path connection_file = folder / "Qel2Clnt.ini";
  std::ofstream(connection_file, std::ios::binary)
      << "[CORBA]\r\nServer=127.0.0.1:" << corba_port << "\r\n";
  RegisterComLibrary(CU_SERVINTF);
  OpenSession(connection_file);

  const stdfs::path client = folder / "client";
  double alone = 1e9;
  double loaded = 0;
  try {
    TimedUpdate(client);  // the server's checksums cached, as on a server that has run a while
    for (std::uint64_t i = 0; i < kRounds; ++i) alone = std::min(alone, TimedUpdate(client));
    const double peak_alone = server.PeakMiB();

    constexpr char kSixHeaderBytes[] = {'G', 'I', 'O', 'P', 1, 2};
    constexpr char kHandshakeStart[] = {0x16, 0x03, 0x01, 0x00, 0x40, 0x01, 0x00};
    const Holders headers(corba_port, kHeaderHolders, {kSixHeaderBytes, sizeof kSixHeaderBytes});
    const Holders handshakes(ssl_port, kHandshakeHolders,
                             {kHandshakeStart, sizeof kHandshakeStart});
    ReportHoarders hoarders(server.port(), kSessions);
    std::this_thread::sleep_for(3s);  // every holder and hoarder under way
    for (std::uint64_t i = 0; i < kRounds; ++i) loaded = std::max(loaded, TimedUpdate(client));
    const double peak = server.PeakMiB();

    std::printf("release: %zu files, %.1f MiB, updated over CORBA\n",
                static_cast<std::size_t>(kFiles), bytes / double(1 << 20));
    std::printf(
        "load: %d connections holding six GIOP header bytes (%d failed), %d holding a TLS "
        "handshake (%d failed); %d anonymous sessions starting reports of %llu MiB: %d started, "
        "%d refused\n",
        kHeaderHolders, headers.failed, kHandshakeHolders, handshakes.failed, kSessions,
        static_cast<unsigned long long>(kReportMiB), hoarders.started(), hoarders.refused());
    PrintLoadVerdict("CORBA", static_cast<std::size_t>(kRounds), loaded, alone, peak, peak_alone);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the update failed: %s\n", e.what());
    return 1;
  }
  NServer()->Close(false);
  return 0;
}

}  // namespace
}  // namespace sarnol::bench

int main() {
  sarnol::bench::QuietConsole console;
  return sarnol::bench::Main();
}
