// The server jobs' client side against the reference server on loopback, each against a baseline
// measured in the same run:
// - a 10 MiB data packet received by parts through the session (640 getPart requests of 16384
//   bytes, the empty part that ends it and dropPart; every part decoded and written to a file)
//   against one libcurl handle posting the same requests on one kept-alive connection and writing
//   the replies to a file: goal at most 1.5;
// - one tick of the job manager with 200 open jobs all due for a poll, per job, against one
//   libcurl handle posting the same 200 job_get_status requests.
// JOBS_BENCH_PACKET_MB and JOBS_BENCH_JOBS change the sizes for quick runs.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "bench/bench_ratio.h"
#include "bench/bench_settings.h"
#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/exec_xml_result.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/job_manager.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/os/file_system.h"
#include "server/http/app_server.h"

namespace sarnol::bench {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::uint64_t kPacketBytes = Setting("JOBS_BENCH_PACKET_MB", 10) << 20;
const std::uint64_t kJobs = Setting("JOBS_BENCH_JOBS", 200);

stdfs::path WorkFolder() {
  static const stdfs::path folder = [] {
    std::string pattern = (stdfs::temp_directory_path() / "cu-jobs-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return stdfs::path(pattern);
  }();
  return folder;
}

// The reference server in this process, with the pause of each demonstration step.
class JobServer {
 public:
  JobServer(const std::string& name, std::chrono::milliseconds step) {
    const stdfs::path folder = WorkFolder() / name;
    stdfs::create_directories(folder / "release");
    ServerSettings settings;
    settings.release.folder = (folder / "release").string();
    settings.release.resource_description = "<RESOURCELIST><RESOURCE/></RESOURCELIST>";
    settings.log_file = (folder / "requests.log").string();
    settings.users.AddUser(UserStore::kAnonymousUser, UserStore::MakeStoredDigest("", 1000));
    settings.jobs.demo.step = step;
    settings.jobs.limits.max_jobs = kJobs + 16;
    settings.jobs.limits.max_jobs_per_session = kJobs + 16;
    settings.jobs.limits.max_jobs_per_user = kJobs + 16;  // every job is the anonymous user's
    settings.jobs.limits.max_jobs_per_address = kJobs + 16;
    settings.threads = 64;
    server_ = std::make_unique<AppServer>(std::move(settings));
    port_ = server_->Bind();
    thread_ = std::thread([this] { server_->Run(); });
    connection_file_ = (folder / "Qel2Clnt.ini").string();
    std::ofstream(connection_file_, std::ios::binary)
        << "[SERVER]\r\nServerMode=HTTP\r\n[HTTP]\r\nURL=" << Url() << "\r\n";
  }
  ~JobServer() {
    server_->Stop();
    thread_.join();
  }
  JobServer(const JobServer&) = delete;
  JobServer& operator=(const JobServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Makes the process-wide session an anonymous one with this server.
  void OpenSession() const {
    if (NServer()->Active()) NServer()->Close(false);
    IniFileName = connection_file_;
    ResetClientIniParams();
    NServer()->Init(nullptr);
    NServer()->OpenNoBody();
  }

 private:
  std::unique_ptr<AppServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::string connection_file_;
};

JobServer& PacketServer() {
  static JobServer server("packets", 0ms);
  return server;
}

// One kept-alive libcurl handle posting forms to a URL; each reply goes to the sink.
class CurlPoster {
 public:
  CurlPoster(const std::string& url, std::FILE* sink) : curl_(curl_easy_init()), sink_(sink) {
    headers_ =
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded;charset=utf-8");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlPoster::Write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
  }
  ~CurlPoster() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // Posts the form; false when the request failed or got no reply.
  bool Post(const std::string& form) {
    received_ = 0;
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, form.data());
    long status = 0;
    return curl_easy_perform(curl_) == CURLE_OK &&
           curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200 &&
           received_ > 0;
  }
  std::string Escape(const std::string& text) {
    char* escaped = curl_easy_escape(curl_, text.data(), static_cast<int>(text.size()));
    std::string out(escaped);
    curl_free(escaped);
    return out;
  }

 private:
  static size_t Write(char* data, size_t size, size_t count, void* self) {
    auto* poster = static_cast<CurlPoster*>(self);
    poster->received_ += size * count;
    if (poster->sink_) return std::fwrite(data, size, count, poster->sink_) * size;
    return size * count;
  }
  CURL* curl_;
  curl_slist* headers_;
  std::FILE* sink_;
  std::size_t received_ = 0;
};

// Runs a report job with a data file of kPacketBytes to its end on the process-wide session and
// gives the transfer number of that file.
std::string PreparedTransfer() {
  TNServer& server = *NServer();
  const std::int32_t job =
      server.StartJob("<DEMO action=\"report\" size=\"" + std::to_string(kPacketBytes) + "\"/>");
  TNServerJobStatus status;
  do {
    std::this_thread::sleep_for(1ms);
    server.GetJobStatus(job, status);
  } while (status.globalCompletionStatus < status.globalWorkAmount);
  std::string result;
  server.FetchJob(job, result);
  const XmlElement root = ElementFromText(result, true);
  for (pugi::xml_node file : root.Node().child("files_for_transfer").children("file")) {
    if (std::string(file.attribute("data_packet_ident").value()) == "data.bin") {
      return file.attribute("file_transfer_id").value();
    }
  }
  throw Exception("the report has no data.bin by transfer");
}

// The form of one part request as the session sends it: stamped with zip_result and TRUST_CODE.
std::string PartForm(CurlPoster& poster, const char* action, const std::string& transfer,
                     std::int64_t from) {
  XmlElement task = ElementFromText("<STOREDATAONCLIENTINFILEPROCESSOR/>", true);
  task.SetAttribute("action", action);
  task.SetAttribute("file_transfer_id", transfer);
  if (from > 0) {
    task.SetAttribute("from", std::to_string(from));
    task.SetAttribute("length", std::to_string(kDataPacketPartLength));
  }
  task.SetAttribute("zip_result", "1");
  TJobResultHandler::AppendTrustedCode(task);
  return "method=job_process&sessionid=" + std::to_string(NServer()->SessionID()) +
         "&task=" + poster.Escape(task.Xml());
}

void BM_PacketByPartsCurl(benchmark::State& state) {
  PacketServer().OpenSession();
  const stdfs::path sink_file = WorkFolder() / "curl_packet";
  for (auto _ : state) {
    const std::string transfer = PreparedTransfer();
    std::FILE* sink = std::fopen(sink_file.c_str(), "wb");
    CurlPoster poster(PacketServer().Url(), sink);
    // The forms are made before the clock starts: the client makes each while it waits for none.
    std::vector<std::string> forms;
    const std::int64_t parts = static_cast<std::int64_t>(kPacketBytes / kDataPacketPartLength);
    for (std::int64_t i = 0; i <= parts; ++i) {
      forms.push_back(PartForm(poster, "getPart", transfer, i * kDataPacketPartLength + 1));
    }
    forms.push_back(PartForm(poster, "dropPart", transfer, 0));
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& form : forms) {
      if (!poster.Post(form)) state.SkipWithError("a part request failed");
    }
    std::fclose(sink);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_PacketByPartsSession(benchmark::State& state) {
  PacketServer().OpenSession();
  const std::string file_name = (WorkFolder() / "session_packet").string();
  for (auto _ : state) {
    const std::string transfer = PreparedTransfer();
    fs::DeleteFile(file_name);
    fs::OutputFile file;
    if (!file.OpenNew(file_name)) state.SkipWithError("the packet file cannot be made");
    const auto start = std::chrono::steady_clock::now();
    TServerJobGetDataPackets().fetchDataPacketInParts(file, transfer, 0);
    file.Close();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (stdfs::file_size(file_name) != kPacketBytes) state.SkipWithError("the packet is short");
  }
}

CU_BENCH(BM_PacketByPartsCurl, 3);
CU_BENCH(BM_PacketByPartsSession, 3);

// One tick of a job manager with kJobs open jobs, all due, against the same polls by one libcurl
// handle; the fastest of several of each, in seconds per job.
void ReportJobManagerTick() {
  JobServer server("tick", 600000ms);  // the jobs stay at their first step
  server.OpenSession();
  std::vector<std::int32_t> jobs;
  for (std::uint64_t i = 0; i < kJobs; ++i) {
    jobs.push_back(NServer()->StartJob("<DEMO action=\"report\"/>"));
  }
  std::int64_t now = 0;
  double best_tick = 1e9;
  {
    TJobManager manager(nullptr, [&now] { return now; });
    for (const std::int32_t job : jobs) manager.AddJob(job, TJobFinishedEvent{});
    for (int i = 0; i < 7; ++i) {
      now += kJobPollIntervalsMs[std::size(kJobPollIntervalsMs) - 1];  // every job is due
      const auto start = std::chrono::steady_clock::now();
      manager.Tick();
      best_tick =
          std::min(best_tick,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      for (std::size_t j = 0; j < manager.JobCount(); ++j) {
        if (manager.GetJob(j)->Lost()) {
          std::printf("job manager tick: job %d was lost\n", manager.GetJob(j)->JobID());
          return;
        }
      }
    }
    if (manager.JobCount() != kJobs) {
      std::printf("job manager tick: %zu jobs left of %llu\n", manager.JobCount(),
                  static_cast<unsigned long long>(kJobs));
      return;
    }
    manager.ClearJobs();
  }
  double best_curl = 1e9;
  CurlPoster poster(server.Url(), nullptr);
  for (int i = 0; i < 7; ++i) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::int32_t job : jobs) {
      if (!poster.Post("method=job_get_status&sessionid=" + std::to_string(NServer()->SessionID()) +
                       "&job_id=" + std::to_string(job))) {
        std::printf("job manager tick: a bare status request failed\n");
        return;
      }
    }
    best_curl = std::min(
        best_curl, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  NServer()->Close(false);  // the session's end cancels its jobs
  const double per_job = best_tick / static_cast<double>(kJobs);
  const double per_curl = best_curl / static_cast<double>(kJobs);
  std::printf(
      "job manager tick with %llu jobs due: %.3f ms, %.1f us per job; the same polls by one "
      "libcurl handle: %.1f us per job; ratio %.2f\n",
      static_cast<unsigned long long>(kJobs), best_tick * 1e3, per_job * 1e6, per_curl * 1e6,
      per_job / per_curl);
}

}  // namespace
}  // namespace sarnol::bench

int main(int argc, char** argv) {
  using namespace sarnol;
  using namespace sarnol::bench;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  ConsoleUserInterface ui(stdin, quiet, false);
  SetUserInterface(&ui);
  AppName = "jobs_bench";
  ::setenv("XDG_DATA_HOME", (WorkFolder() / "data").c_str(), 1);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  try {
    MinTimeReporter reporter;
    RunInterleaved(argc, argv, reporter);
    PrintTimeRatio(reporter, "10 MiB packet by parts through the session / curl, one connection",
                   "BM_PacketByPartsCurl", "BM_PacketByPartsSession", 1.5);
    ReportJobManagerTick();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "server jobs bench: %s\n", GetErrorText(error).c_str());
    status = 1;
  }
  if (NServer()) NServer()->Close(false);
  ReleaseNServer();
  SetUserInterface(nullptr);
  std::error_code ec;
  stdfs::remove_all(WorkFolder(), ec);
  return status;
}
