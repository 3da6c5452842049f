// The application server's answers over loopback keep-alive: a get_file part of 100,000 bytes
// (read, base64, XML) and a compare_files of the demo release (inventory, cached CRC-32 values),
// each against a bare cpp-httplib server that sends the same reply text from memory, measured in
// the same run; and the parts of one session fetched over eight connections at once against one,
// over HTTP and over CORBA. A
// part should cost little beyond its transfer; a comparison walks the release and looks up every
// checksum on each request, so its goal is lower. And a named user's login (the session check and
// the login) on a server with 100,000 open sessions against one with none.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <omniORB4/CORBA.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_ratio.h"
#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/transports/http/http_request.h"
#include "idl/appserver.hh"
#include "server/demo/demo_release.h"
#include "server/http/app_server.h"

namespace {

using namespace sarnol;

constexpr char kFormType[] = "application/x-www-form-urlencoded;charset=utf-8";
// The benchmark name BM_LoginAmong100000Sessions and the labels printed in main spell this number
// out, so they have to change with it.
constexpr int kCrowd = 100000;

struct Servers {
  std::string dir;
  std::unique_ptr<AppServer> app;
  std::thread app_thread;
  httplib::Server bare;
  std::thread bare_thread;
  int bare_port = 0;
  std::string part_body, part_reply, compare_body, compare_reply;
  // A second server like the first whose session table holds 100,000 anonymous sessions.
  std::unique_ptr<AppServer> crowded;
  std::thread crowded_thread;
  // The first server's CORBA front, reached through the ORB that the front made (the process's
  // one): the session's key and the same part's task.
  CORBA::ORB_var orb;
  Sarnol::TransactEngine_var engine;
  Sarnol::SessionKey corba_session{};
  Sarnol::Octets corba_part;
};
// Benchmark functions receive nothing but their State, so they reach the servers through this
// pointer. main sets it before any benchmark runs.
Servers* g_servers = nullptr;

// Aborts on a failed connection or a status other than 200, so that a quick failure can never pass
// for a quick answer.
std::string Post(httplib::Client& client, const std::string& body) {
  const auto result = client.Post("/", body, kFormType);
  if (!result || result->status != 200) std::abort();
  return result->body;
}

// The task is encoded because its XML holds equals signs and quotes that would otherwise mix with
// the form's own syntax. Requests made before a login pass session 0.
std::string Form(std::int64_t session, const std::string& task) {
  return "method=job_process&sessionid=" + std::to_string(session) + "&task=" + HttpEncode(task);
}

Sarnol::Octets Octets(const std::string& text) {
  Sarnol::Octets bytes;
  bytes.length(static_cast<CORBA::ULong>(text.size()));
  if (!text.empty()) std::memcpy(bytes.get_buffer(), text.data(), text.size());
  return bytes;
}

// The part's reply over CORBA.
std::string CorbaPost(Servers& s) {
  Sarnol::SessionKey opened{};
  Sarnol::Octets_var reply = s.engine->ProcessRequest(s.corba_session, s.corba_part, opened);
  return std::string(reinterpret_cast<const char*>(reply->get_buffer()), reply->length());
}

void Start(Servers& s) {
  const DemoRelease demo = MakeDemoRelease(s.dir);
  // Files older than a moment keep their checksums in the server's cache.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(demo.folder)) {
    std::filesystem::last_write_time(
        entry.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  ServerSettings settings = ServerSettings::Load(demo.settings_file);
  settings.log_file = "/dev/null";
  settings.corba_port = 0;
  // The ORB that the front makes carries the benchmark's calls too: a connection for each stream.
  ::setenv("ORBmaxGIOPConnectionPerServer", "16", 1);
  s.app = std::make_unique<AppServer>(std::move(settings));
  const int app_port = s.app->Bind();
  s.app_thread = std::thread([&] { s.app->Run(); });

  httplib::Client client("127.0.0.1", app_port);
  const std::string login =
      Post(client, Form(0, "<SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" +
                               PasswordDigest("") + "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>"));
  const std::int64_t session =
      std::stoll(ElementFromText(login, true).Attribute("SESSION_ID").value_or("0"));
  s.part_body = Form(session,
                     "<CLIENTUPDATE action=\"get_file\" file_name=\"\\Data\\catalog.dat\" "
                     "max_size=\"100000\" offset = \"100000\" zip_result=\"0\"/>");
  std::string inventory;
  for (const std::string& name : demo.files) {
    inventory += "<FILE NAME=\"" + name + "\" SIZE=\"1\" TIME=\"2024-03-01\" CRC=\"1\"/>";
  }
  s.compare_body = Form(session, "<CLIENTUPDATE action=\"compare_files\"><FILE>" + inventory +
                                     "</FILE><RESOURCE><RESOURCE NAME=\"CLIENT\"/><RESOURCE "
                                     "NAME=\"EXTRA\"/></RESOURCE></CLIENTUPDATE>");
  s.part_reply = Post(client, s.part_body);
  s.compare_reply = Post(client, s.compare_body);
  if (s.part_reply.size() < 133000 || s.compare_reply.find("copy") == std::string::npos) {
    std::abort();
  }

  char program[] = "appserver_bench";
  char* argv[] = {program, nullptr};
  int argc = 1;
  s.orb = CORBA::ORB_init(argc, argv, "omniORB4");
  CORBA::Object_var object =
      s.orb->string_to_object(s.app->CorbaLocation("TransactEngine").c_str());
  s.engine = Sarnol::TransactEngine::_narrow(object);
  Sarnol::Octets_var opened = s.engine->ProcessRequest(
      Sarnol::SessionKey{},
      Octets("<SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" + PasswordDigest("") +
             "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>"),
      s.corba_session);
  s.corba_part = Octets(
      "<CLIENTUPDATE action=\"get_file\" file_name=\"\\Data\\catalog.dat\" max_size=\"100000\" "
      "offset = \"100000\" zip_result=\"0\"/>");
  if (s.corba_session.id == 0 || CorbaPost(s) != s.part_reply) std::abort();

  ServerSettings crowded = ServerSettings::Load(demo.settings_file);
  crowded.log_file = "/dev/null";
  crowded.sessions = {};  // more sessions than the server would open
  s.crowded = std::make_unique<AppServer>(std::move(crowded));
  s.crowded->Bind();
  for (int i = 0; i < kCrowd; ++i) s.crowded->Sessions().Open("nobody", 0, 0, false);
  s.crowded_thread = std::thread([&] { s.crowded->Run(); });

  s.bare.set_tcp_nodelay(true);
  s.bare.set_keep_alive_max_count(100000);
  s.bare.Post("/", [&](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.body == s.part_body ? s.part_reply : s.compare_reply,
                         "text/plain; charset=utf-8");
  });
  s.bare_port = s.bare.bind_to_any_port("127.0.0.1");
  s.bare_thread = std::thread([&] { s.bare.listen_after_bind(); });
  while (!s.bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// One client keeps one connection for the whole loop. Both servers of a pair go through this same
// code, so their times differ by the server alone.
void Run(benchmark::State& state, int port, const std::string& body, const std::string& reply) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // This untimed exchange opens the connection and proves that the server sends exactly the
  // recorded text. Replies inside the loop are checked for status only.
  if (Post(client, body) != reply) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(Post(client, body));
}

void BM_BarePart(benchmark::State& state) {
  Run(state, g_servers->bare_port, g_servers->part_body, g_servers->part_reply);
}
void BM_AppServerPart(benchmark::State& state) {
  Run(state, g_servers->app->Port(), g_servers->part_body, g_servers->part_reply);
}
// Eight streams of parts of one session at once, each on a connection of its own, as an updater
// with eight requests in flight sends them: the time per part of all streams together.
void BM_AppServerPartEightStreams(benchmark::State& state) {
  Run(state, g_servers->app->Port(), g_servers->part_body, g_servers->part_reply);
}
void BM_CorbaPart(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CorbaPost(*g_servers));
}
// The same over CORBA: the ORB opens a connection for each of the eight calls at once.
void BM_CorbaPartEightStreams(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CorbaPost(*g_servers));
}
void BM_BareCompare(benchmark::State& state) {
  Run(state, g_servers->bare_port, g_servers->compare_body, g_servers->compare_reply);
}
void BM_AppServerCompare(benchmark::State& state) {
  Run(state, g_servers->app->Port(), g_servers->compare_body, g_servers->compare_reply);
}

// A named user's login as the client makes it: the session check, then the login.
void Logins(benchmark::State& state, int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const std::string check = Form(0, "<SESSIONPROVIDER action=\"check_sessions_count\" LOGIN=\"" +
                                        std::string(kDemoUser) + "\" CertSN=\"\"/>");
  // The password digest is computed once, outside the loop, so its cost on the client's side is
  // not timed.
  const std::string login = Form(
      0, "<SESSIONPROVIDER action=\"login\" LOGIN=\"" + std::string(kDemoUser) + "\" PASSWORD=\"" +
             PasswordDigest(kDemoPassword) + "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>");
  // Post looks at the status alone, so the text is searched too: without a session in the reply
  // the loop would time refused logins.
  if (Post(client, login).find("SESSION_ID") == std::string::npos) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Post(client, check));
    benchmark::DoNotOptimize(Post(client, login));
  }
  // One item is a check and a login together, so the item rate counts logins and not requests.
  state.SetItemsProcessed(state.iterations());
}
void BM_Login(benchmark::State& state) {
  Logins(state, g_servers->app->Port());
}
void BM_LoginAmong100000Sessions(benchmark::State& state) {
  Logins(state, g_servers->crowded->Port());
}

BENCHMARK(BM_Login)->Unit(benchmark::kMicrosecond)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_LoginAmong100000Sessions)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->UseRealTime();
BENCHMARK(BM_BarePart)->Unit(benchmark::kMicrosecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_AppServerPart)->Unit(benchmark::kMicrosecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_AppServerPartEightStreams)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_CorbaPart)->Unit(benchmark::kMicrosecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_CorbaPartEightStreams)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(7)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_BareCompare)->Unit(benchmark::kMicrosecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_AppServerCompare)->Unit(benchmark::kMicrosecond)->Repetitions(7)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string dir = (std::filesystem::temp_directory_path() / "appserver-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  Servers servers;
  servers.dir = dir;
  g_servers = &servers;
  Start(servers);

  sarnol::bench::MinTimeReporter reporter;
  sarnol::bench::RunInterleaved(argc, argv, reporter);

  // The references go before the ORB that the front destroys.
  servers.engine = Sarnol::TransactEngine::_nil();
  servers.orb = CORBA::ORB::_nil();
  servers.app->Stop();
  servers.app_thread.join();
  servers.crowded->Stop();
  servers.crowded_thread.join();
  servers.bare.stop();
  servers.bare_thread.join();
  std::filesystem::remove_all(dir);
  sarnol::bench::PrintRatio(reporter, "get_file part of 100,000 bytes / bare server, same reply",
                            "BM_BarePart", "BM_AppServerPart", 0.5);
  sarnol::bench::PrintRatio(reporter, "get_file parts of one session, eight streams / one stream",
                            "BM_AppServerPart", "BM_AppServerPartEightStreams", 1.5);
  sarnol::bench::PrintRatio(reporter,
                            "get_file parts of one session over CORBA, eight streams / one stream",
                            "BM_CorbaPart", "BM_CorbaPartEightStreams", 1.5);
  sarnol::bench::PrintRatio(reporter, "compare_files of the demo release / bare server, same reply",
                            "BM_BareCompare", "BM_AppServerCompare", 0.3);
  sarnol::bench::PrintRatio(reporter, "a login among 100,000 open sessions / among none",
                            "BM_Login", "BM_LoginAmong100000Sessions", 0.8);
  const double login = reporter.Seconds("BM_Login");
  const double crowded = reporter.Seconds("BM_LoginAmong100000Sessions");
  if (login > 0 && crowded > 0) {
    std::printf("logins per second: %.0f among none, %.0f among 100,000 open sessions\n", 1 / login,
                1 / crowded);
  }
  return 0;
}
