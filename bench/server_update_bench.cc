// The server update over the HTTP session against the reference server on loopback, each case
// against a baseline measured in the same run: a release of 1,000 files and 100 MB into an empty
// client folder against curl fetching the same files from nginx over one connection (and, as the
// update makes its files durable before it commits, against the same followed by sync);
// compare_files of a client folder of 10,000 files against building that folder's inventory with
// CRC-32 values. Then, in processes of their own: the peak memory of updating one 1 GiB file, and
// 50 clients updating a 20 MB release at once against one client alone. A signed copy of the
// full update's release, served by a second server, is updated with the publisher's key set in
// the machine hive (PublisherKeys) against the same without it: the cost of verifying a release.
// The registry hives are the benchmark's own (SARNOL_HKLM_FILE, XDG_CONFIG_HOME in its folder).
// Sizes come from the
// environment for quick runs: SERVER_UPDATE_BENCH_FILES, _MB, _COMPARE_FILES, _HUGE_MB, _CLIENTS,
// _CLIENT_MB; SERVER_UPDATE_BENCH_HTTPLIB chooses the client's back end (INDY, the default, or
// WINHTTP).
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

#include "bench/bench_processes.h"
#include "bench/bench_session.h"
#include "bench/bench_settings.h"
#include "bench/client_tree.h"
#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/codecs/publisher_signature.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/registry_store.h"
#include "client/updater/2_description/release_folder.h"
#include "client/updater/2_description/release_manifest.h"
#include "client/updater/2_description/resource_description.h"
#include "client/updater/3_inventory/file_inventory.h"
#include "client/updater/6_update/server_update.h"
#include "server/http/app_server.h"
#include "tests/support/loopback_port.h"

namespace sarnol::bench {
namespace {

const std::uint64_t kFiles = Setting("SERVER_UPDATE_BENCH_FILES", 1000);
const std::uint64_t kMiB = Setting("SERVER_UPDATE_BENCH_MB", 100);
const std::uint64_t kCompareFiles = Setting("SERVER_UPDATE_BENCH_COMPARE_FILES", 10000);
const std::uint64_t kHugeMiB = Setting("SERVER_UPDATE_BENCH_HUGE_MB", 1024);
const std::uint64_t kClients = Setting("SERVER_UPDATE_BENCH_CLIENTS", 50);
const std::uint64_t kClientMiB = Setting("SERVER_UPDATE_BENCH_CLIENT_MB", 20);

// The release publishes four trees, each its own resource: MAIN (the full update), MANY (the
// comparison), HUGE (one large file) and SMALL (the many clients).
constexpr char kDescription[] =
    "<RESOURCELIST><RESOURCE>"
    "<RESOURCE NAME='MAIN' REQUIRED='1'><ITEM><ITEM PATH='main\\*'/><ITEM PATH='main\\*\\*'/>"
    "</ITEM></RESOURCE>"
    "<RESOURCE NAME='MANY' REQUIRED='0'><ITEM><ITEM PATH='many\\*'/><ITEM PATH='many\\*\\*'/>"
    "</ITEM></RESOURCE>"
    "<RESOURCE NAME='HUGE' REQUIRED='0'><ITEM><ITEM PATH='huge\\*'/></ITEM></RESOURCE>"
    "<RESOURCE NAME='SMALL' REQUIRED='0'><ITEM><ITEM PATH='small\\*'/><ITEM PATH='small\\*\\*'/>"
    "</ITEM></RESOURCE>"
    "</RESOURCE></RESOURCELIST>";

XmlElement Description() {
  return ElementFromText(kDescription, true);
}

// A tree of about `files` files in folders of 100 and about `bytes` bytes in all.
TreeShape ShapeOf(std::uint64_t files, std::uint64_t bytes) {
  const int per_folder = static_cast<int>(std::min<std::uint64_t>(files, 100));
  const int folders = static_cast<int>((files + per_folder - 1) / per_folder);
  const std::size_t average = std::max<std::size_t>(2, bytes / files);
  return TreeShape{folders, per_folder, average / 2, average + average / 2};
}

// Every file of a tree, as names relative to its root with slashes.
std::vector<std::string> TreeFiles(const stdfs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(root).string());
  }
  return names;
}

// The reference server in this process, publishing the release folder with the description.
class ReleaseServer {
 public:
  ReleaseServer(const stdfs::path& folder, const stdfs::path& log_file) {
    ServerSettings settings;
    settings.release.folder = folder.string();
    settings.release.resource_description = kDescription;
    settings.release.update_kind = "2";
    settings.log_file = log_file.string();
    settings.users.AddUser(UserStore::kAnonymousUser, UserStore::MakeStoredDigest("", 1000));
    settings.max_connections_per_address = 0;  // the many clients share one address
    server_ = std::make_unique<AppServer>(std::move(settings));
    port_ = server_->Bind();
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~ReleaseServer() {
    server_->Stop();
    thread_.join();
  }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  int port() const { return port_; }

 private:
  std::unique_ptr<AppServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// nginx serving the release folder on a free loopback port, as a process of its own with its
// configuration and logs in a folder of the work area.
class Nginx {
 public:
  Nginx(const stdfs::path& root, const stdfs::path& folder) {
    stdfs::create_directories(folder / "temp");
    port_ = testing::UnusedLoopbackPort();
    const std::string dir = folder.string();
    std::ofstream(folder / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir
        << "/nginx.pid;\nerror_log " << dir << "/error.log;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n  access_log " << dir << "/access.log;\n"
        << "  default_type application/octet-stream;\n  sendfile on;\n"
        << "  keepalive_requests 1000000;\n"
        << "  client_body_temp_path " << dir << "/temp;\n  proxy_temp_path " << dir << "/temp;\n"
        << "  fastcgi_temp_path " << dir << "/temp;\n  uwsgi_temp_path " << dir << "/temp;\n"
        << "  scgi_temp_path " << dir << "/temp;\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << root.string() << "; }\n}\n";
    pid_ = Spawn({"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
    for (int i = 0; i < 500 && pid_ > 0 && !testing::LoopbackPortAccepts(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ <= 0 || !testing::LoopbackPortAccepts(port_)) {
      std::fprintf(stderr, "nginx did not start (is the package installed?)\n");
      std::exit(1);
    }
  }
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Writes the connection file of an HTTP session with the server on the port, over the back end
// that SERVER_UPDATE_BENCH_HTTPLIB names (the default one when unset); more lines go to section
// SERVER.
void WriteConnectionFile(const stdfs::path& file, int port, const std::string& more = "") {
  const char* lib = std::getenv("SERVER_UPDATE_BENCH_HTTPLIB");
  std::ofstream(file, std::ios::binary) << "[SERVER]\r\nServerMode=HTTP\r\n"
                                        << more << "[HTTP]\r\nHttpLib=" << (lib ? lib : "")
                                        << "\r\nURL=http://127.0.0.1:" << port << "/\r\n";
}

void Update(const std::string& resource, const stdfs::path& client) {
  ServerUpdate({resource}, Description(), fs::WindowsPath(client.string()));
}

// The work area shared by the benchmarks.
struct Work {
  stdfs::path signed_connection_file;  // the server of the signed release
  std::string public_key;              // the key that signed it
  stdfs::path root;
  stdfs::path release;                   // root/release: main, many, huge, small
  stdfs::path client;                    // the full update's client folder
  stdfs::path curl_out;                  // curl's output folder
  stdfs::path curl_config;               // every URL of the main tree with its output file
  stdfs::path compare_client;            // a client in step with the tree "many"
  stdfs::path connection_file;           // the connection file as installed: replies packed
  stdfs::path unpacked_connection_file;  // the same with ServerCompression=FALSE
};
Work* g_work = nullptr;

void FullUpdate(benchmark::State& state, const stdfs::path& connection_file) {
  for (auto _ : state) {
    OpenSession(connection_file);
    stdfs::remove_all(g_work->client);
    stdfs::create_directory(g_work->client);
    Shell("sync");
    if (!TimeIteration(state, [] { Update("MAIN", g_work->client); })) break;
  }
}

void BM_FullServerUpdate(benchmark::State& state) {
  FullUpdate(state, g_work->connection_file);
}

// For comparison: the replies unpacked, which leaves out the server's deflate of every part.
void BM_FullServerUpdateUnpacked(benchmark::State& state) {
  FullUpdate(state, g_work->unpacked_connection_file);
}

void CurlFromNginx(benchmark::State& state, bool sync) {
  for (auto _ : state) {
    stdfs::remove_all(g_work->curl_out);
    Shell("sync");
    if (!TimeIteration(state, [sync] {
          if (!Succeeded(Spawn({"curl", "-s", "-S", "--fail", "--create-dirs", "-K",
                                g_work->curl_config.string()}))) {
            throw std::runtime_error("curl failed");
          }
          if (sync) Shell("sync");
        })) {
      break;
    }
  }
}

// Sets the keys the updater trusts, as an administrator does: the value PublisherKeys of the
// machine hive under the updater's own key (none: no value, releases are not verified).
void SetPublisherKeys(const std::string& keys) {
  platform::RegistryStore& store = platform::DefaultRegistryStore();
  const std::string key = RegistryKey + "Updater";
  if (keys.empty()) {
    store.DeleteValue(platform::RegistryRoot::kLocalMachine, key, "PublisherKeys");
  } else {
    store.WriteValue(platform::RegistryRoot::kLocalMachine, key, "PublisherKeys",
                     platform::RegistryValue::Text(keys));
  }
}

// The full update from the signed release, verified against the publisher's key.
void BM_SignedServerUpdateVerified(benchmark::State& state) {
  SetPublisherKeys(g_work->public_key);
  FullUpdate(state, g_work->signed_connection_file);
  // The other cases, run between this one's rounds, update from the unsigned release.
  SetPublisherKeys("");
}

// The same update with no key set, which the updater does not verify.
void BM_SignedServerUpdateUnverified(benchmark::State& state) {
  SetPublisherKeys("");
  FullUpdate(state, g_work->signed_connection_file);
}

void BM_FullCurlFromNginx(benchmark::State& state) {
  CurlFromNginx(state, false);
}

// The same followed by sync, for comparison with an update that makes its files durable.
void BM_FullCurlFromNginxAndSync(benchmark::State& state) {
  CurlFromNginx(state, true);
}

void BM_CompareFiles(benchmark::State& state) {
  const XmlElement description = Description();
  const std::string client = fs::WindowsPath(g_work->compare_client.string());
  OpenSession(g_work->connection_file);
  for (auto _ : state) {
    if (!TimeIteration(state, [&] {
          const XmlElement reply = CompareFiles({"MANY"}, description, client);
          if (!ReadCompareReply(reply).Empty()) throw std::runtime_error("not in step");
        })) {
      break;
    }
  }
}

void BM_InventoryWithCrc(benchmark::State& state) {
  const std::vector<std::string> masks = CollectResourceMasks({"MANY"}, Description());
  const std::string client = fs::WindowsPath(g_work->compare_client.string());
  for (auto _ : state) {
    if (!TimeIteration(state, [&] {
          TFilesList list;
          list.BuildFileList(masks, client);
          std::uint32_t all = 0;
          for (int i = 0; i < list.Count(); ++i) all ^= list.GetData(i)->CRC32();
          benchmark::DoNotOptimize(all);
        })) {
      break;
    }
  }
}

CU_BENCH(BM_FullServerUpdate, 1);
CU_BENCH(BM_FullServerUpdateUnpacked, 1);
CU_BENCH(BM_SignedServerUpdateVerified, 1);
CU_BENCH(BM_SignedServerUpdateUnverified, 1);
CU_BENCH(BM_FullCurlFromNginx, 1);
CU_BENCH(BM_FullCurlFromNginxAndSync, 1);
CU_BENCH(BM_CompareFiles, 3);
CU_BENCH(BM_InventoryWithCrc, 3);

// The update of a measuring client (this program run again).
void MeasuredUpdate(const std::string& connection_file, const std::string& client,
                    const std::string& resource, const std::string& log_folder) {
  BootLogFolder = fs::WindowsPath(log_folder) + "\\";
  OpenSession(connection_file);
  Update(resource, client);
  NServer()->Close(true);
}

// Seconds until every client of the batch has updated the tree "small"; negative when one failed.
double UpdateClients(const stdfs::path& connection_file, std::uint64_t count, const char* batch) {
  const stdfs::path folder = g_work->root / batch;
  std::vector<std::vector<std::string>> args;
  for (std::uint64_t i = 0; i < count; ++i) {
    args.push_back(
        MeasuringClientArgs(connection_file, folder / ("client" + std::to_string(i)), "SMALL"));
  }
  Shell("sync");
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (const auto& a : args) pids.push_back(Spawn(a));
  bool all = true;
  for (const pid_t pid : pids) all = Succeeded(pid) && all;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stdfs::remove_all(folder);
  return all ? seconds : -1;
}

void ReportManyClients(const stdfs::path& connection_file, std::uint64_t bytes) {
  double alone = -1;
  for (int round = 0; round < 2; ++round) {
    const double seconds = UpdateClients(connection_file, 1, "alone");
    if (seconds < 0) {
      std::printf("many clients: not measured (the client alone failed)\n");
      return;
    }
    alone = alone < 0 ? seconds : std::min(alone, seconds);
  }
  const double together = UpdateClients(connection_file, kClients, "together");
  if (together < 0) {
    std::printf("%llu clients at once: NOT all succeeded\n",
                static_cast<unsigned long long>(kClients));
    return;
  }
  const double mib = bytes / double(1 << 20);
  std::printf(
      "%llu clients at once, %.1f MiB each: all succeeded in %.2f s; aggregate %.1f MiB/s against "
      "%.1f MiB/s of one client alone (%.2f s): ratio %.2f\n",
      static_cast<unsigned long long>(kClients), mib, together, mib * kClients / together,
      mib / alone, alone, mib * kClients / together / (mib / alone));
}

}  // namespace
}  // namespace sarnol::bench

int main(int argc, char** argv) {
  using namespace sarnol;
  using namespace sarnol::bench;
  QuietConsole console;
  if (IsMeasuringClient(argc, argv)) return MeasuringClientMain(argc, argv, MeasuredUpdate);

  BenchFolder folder("server_update_bench");
  Work work;
  g_work = &work;
  work.root = folder.path();
  // The registry hives of this run, never the user's: the keys set, the serial accepted.
  ::setenv("SARNOL_HKLM_FILE", (work.root / "machine.reg").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (work.root / "config").c_str(), 1);
  SetPublisherKeys("");
  work.release = work.root / "release";
  work.client = work.root / "client";
  work.curl_out = work.root / "curl";
  work.curl_config = work.root / "curl.config";
  work.compare_client = work.root / "compare-client";
  stdfs::create_directories(work.root / "log");
  BootLogFolder = fs::WindowsPath((work.root / "log").string()) + "\\";

  const std::uint64_t main_bytes = MakeTree(work.release / "main", ShapeOf(kFiles, kMiB << 20));
  MakeTree(work.release / "many", ShapeOf(kCompareFiles, kCompareFiles * 4096));
  WriteHugeFile(work.release / "huge" / "huge.bin", kHugeMiB);
  const std::uint64_t small_bytes =
      MakeTree(work.release / "small", ShapeOf(kClientMiB * 10, kClientMiB << 20));
  stdfs::create_directories(work.compare_client);
  Shell("cp -a " + Quoted(work.release / "many") + " " + Quoted(work.compare_client / "many"));
  std::printf("release: %zu files, %.1f MiB to update; %zu files to compare\n",
              TreeFiles(work.release / "main").size(), main_bytes / double(1 << 20),
              TreeFiles(work.compare_client).size());

  // The same files by curl from nginx: one invocation, the transfers one after another over one
  // kept-alive connection.
  Nginx nginx(work.release, work.root / "nginx");
  {
    std::ofstream config(work.curl_config);
    for (const std::string& name : TreeFiles(work.release / "main")) {
      config << "url = \"http://127.0.0.1:" << nginx.port() << "/main/" << name << "\"\n"
             << "output = \"" << (work.curl_out / "main" / name).string() << "\"\n";
    }
  }

  // The signed release: the full update's files (linked, not copied) and the manifest of a key
  // made for this run.
  const stdfs::path signed_release = work.root / "signed";
  stdfs::create_directories(signed_release);
  Shell("cp -al " + Quoted(work.release / "main") + " " + Quoted(signed_release / "main"));
  {
    const Ed25519KeyPair key = GenerateEd25519Key();
    work.public_key = key.public_key;
    ReleaseManifest manifest;
    manifest.serial = 1;
    manifest.expires = static_cast<std::int64_t>(std::time(nullptr)) + 86400;
    manifest.files = ManifestFilesOf(fs::WindowsPath(signed_release.string()));
    std::ofstream(signed_release / kManifestFileName, std::ios::binary)
        << SignedManifestText(manifest, key.private_key_pem);
  }
  ReleaseServer signed_server(signed_release, work.root / "signed-requests.log");
  work.signed_connection_file = work.root / "Signed.ini";
  WriteConnectionFile(work.signed_connection_file, signed_server.port());

  ReleaseServer server(work.release, work.root / "requests.log");
  const stdfs::path connection_file = work.connection_file = work.root / "Qel2Clnt.ini";
  WriteConnectionFile(connection_file, server.port());
  work.unpacked_connection_file = work.root / "Unpacked.ini";
  WriteConnectionFile(work.unpacked_connection_file, server.port(), "ServerCompression=FALSE\r\n");
  try {
    OpenSession(connection_file);
    // Once before measuring: the server's checksums of the release are then cached, as on a
    // server that has published it for a while.
    stdfs::create_directory(work.client);
    Update("MAIN", work.client);
    CompareFiles({"MANY"}, Description(), fs::WindowsPath(work.compare_client.string()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the update before measuring failed: %s\n", e.what());
    return 1;
  }
  // Whether the updater verifies at all: the signed release installs with no key set, and with
  // only another key trusted it must be refused. Until the updater verifies, both signed cases
  // measure the same unverified update.
  bool verifies = false;
  std::string refusal;
  const stdfs::path probe = work.root / "probe-client";
  try {
    stdfs::create_directory(probe);
    OpenSession(work.signed_connection_file);
    Update("MAIN", probe);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the signed release's update before measuring failed: %s\n", e.what());
    return 1;
  }
  stdfs::remove_all(probe);
  stdfs::create_directory(probe);
  SetPublisherKeys(GenerateEd25519Key().public_key);
  try {
    OpenSession(work.signed_connection_file);
    Update("MAIN", probe);
  } catch (const Exception& e) {
    verifies = true;
    refusal = e.Message();
  } catch (const std::exception& e) {
    verifies = true;
    refusal = e.what();
  }
  SetPublisherKeys("");
  stdfs::remove_all(probe);

  MinTimeReporter reporter;
  RunInterleaved(argc, argv, reporter);
  PrintTimeRatio(reporter, "full server update into an empty folder / curl from nginx",
                 "BM_FullCurlFromNginx", "BM_FullServerUpdate", 3.0);
  PrintTimeRatio(reporter, "the same with the replies unpacked (ServerCompression=FALSE) / curl",
                 "BM_FullCurlFromNginx", "BM_FullServerUpdateUnpacked", 2.0);
  PrintTimeRatio(reporter, "full server update into an empty folder / curl from nginx && sync",
                 "BM_FullCurlFromNginxAndSync", "BM_FullServerUpdate", 3.0);
  PrintTimeRatio(reporter, "compare_files / the inventory with CRC-32 alone", "BM_InventoryWithCrc",
                 "BM_CompareFiles", 1.3);
  PrintTimeRatio(reporter, "the signed release's update verified / the same with no key set",
                 "BM_SignedServerUpdateUnverified", "BM_SignedServerUpdateVerified", 1.1);
  if (verifies) {
    std::printf("(verification checked: with another key trusted the update was refused: %s)\n",
                refusal.c_str());
  } else {
    std::printf(
        "NOTE: with another key trusted the update was NOT refused: this updater does not verify "
        "releases, so the ratio above compares two unverified updates\n");
  }
  NServer()->Close(false);

  ReportUpdatePeak(
      work.root, connection_file, "HUGE",
      ("the server update of one file of " + std::to_string(kHugeMiB) + " MiB").c_str(), 64);
  ReportManyClients(connection_file, small_bytes);
  return 0;
}
