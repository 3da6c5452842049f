// Small form posts on loopback through the request object, against the bare clients doing the
// same: the pooled libcurl back end against one libcurl handle on its kept-alive connection, and
// the per-request cpp-httplib back end against a new cpp-httplib client per post.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "bench/bench_ratio.h"
#include "client/kernel/transports/http/http_lib.h"
#include "client/kernel/transports/http/http_request.h"

namespace {

// The prefix is 44 characters and the 150 digits bring the form to 194 bytes. All four benchmarks
// post this same form, so a pair differs only in the client.
const std::string kForm = "method=job_get_status&sessionid=4052&job_id=" + std::string(150, '7');
const std::string kReply(200, 'r');

// The loopback server every benchmark posts to; Nagle's algorithm off.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.set_tcp_nodelay(true);
    // A server closes a kept-alive connection once it has served this many requests. With a low
    // limit the single libcurl handle would have to reconnect in the middle of a run, and its time
    // would include that.
    server_.set_keep_alive_max_count(1'000'000);
    server_.Post("/srv", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kReply, "text/plain");
    });
    // The port is bound on the constructing thread, so port_ is set before the listener thread
    // exists and Url() can be used as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopping makes listen_after_bind return, which lets the join finish; destroying a thread that
  // is still joinable would terminate the program.
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/srv"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

LoopbackServer& Server() {
  static LoopbackServer server;
  return server;
}

// libcurl may deliver one reply in several pieces, so each is appended. Returning any count other
// than the one received makes libcurl abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

void BM_BareCurlPost(benchmark::State& state) {
  const std::string url = Server().Url();
  CURL* curl = curl_easy_init();
  std::string body;
  curl_slist* headers =
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded;charset=utf-8");
  // A header with no value is removed from the request, so libcurl never waits for a 100 Continue
  // reply.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kForm.size()));
  // libcurl keeps this pointer without copying the form, which works because kForm outlives the
  // handle.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kForm.data());
  for (auto _ : state) {
    // AppendBody only appends, so without this the second reply would follow the first and fail
    // the comparison.
    body.clear();
    if (curl_easy_perform(curl) != CURLE_OK || body != kReply) state.SkipWithError("post failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void BM_BareHttplibPost(benchmark::State& state) {
  for (auto _ : state) {
    // Made inside the loop so that every post pays for a new client and its connection.
    httplib::Client client("127.0.0.1", Server().port());
    const auto result =
        client.Post("/srv", kForm, "application/x-www-form-urlencoded;charset=utf-8");
    if (!result || result->body != kReply) state.SkipWithError("post failed");
  }
}

void PostForm(benchmark::State& state, const sarnol::ComPtr<sarnol::IfxHttpLib>& lib) {
  const std::string url = Server().Url();
  const auto request = sarnol::CreateHttpRequest(lib);
  for (auto _ : state) {
    sarnol::ComPtr<sarnol::IfxHttpResponse> response;
    // The document is read only after a successful post, and reading it in full matches the body
    // check of the bare clients.
    if (!request->PostForm(url, kForm, "", response) ||
        sarnol::ReadStreamBytes(response->GetDocument()) != kReply) {
      state.SkipWithError("post failed");
    }
  }
}

void BM_IndyPostForm(benchmark::State& state) {
  PostForm(state, sarnol::CreateIndyHttpLib());
}

void BM_WinHttpPostForm(benchmark::State& state) {
  PostForm(state, sarnol::CreateWinHttpLib());
}

// Real time is used because the reply is made on the server's threads, which the CPU time of the
// posting thread would miss.
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMicrosecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_IndyPostForm)->Unit(benchmark::kMicrosecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_BareHttplibPost)->Unit(benchmark::kMicrosecond)->Repetitions(7)->UseRealTime();
BENCHMARK(BM_WinHttpPostForm)->Unit(benchmark::kMicrosecond)->Repetitions(7)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Runs before Server() starts a thread, since libcurl's global setup is not thread-safe in every
  // build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Server();
  sarnol::bench::MinTimeReporter reporter;
  sarnol::bench::RunInterleaved(argc, argv, reporter);
  // The names are looked up as text, so they must match the registered functions.
  sarnol::bench::PrintRatio(reporter, "pooled back end PostForm / bare libcurl post",
                            "BM_BareCurlPost", "BM_IndyPostForm", 0.8);
  sarnol::bench::PrintRatio(reporter, "per-request back end PostForm / bare cpp-httplib post",
                            "BM_BareHttplibPost", "BM_WinHttpPostForm", 0.8);
  return 0;
}
