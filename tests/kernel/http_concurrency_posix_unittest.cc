// The HTTP transport called from several threads at once for one session, on both back ends: the
// calls overlap at the server, each gets its own reply under the limits its thread set, and the
// pooled back end keeps one connection per concurrent call alive for the next ones.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/base/ini_file.h"
#include "client/kernel/transports/http/http_connection.h"
#include "tests/support/http_back_ends.h"

namespace sarnol {
namespace {

using testing::HttpBackEnd;

constexpr int kThreads = 8;
// The longest a request waits for the others to be in flight with it.
constexpr auto kGatherBound = std::chrono::seconds(20);

// Answers every call with "<R>" + its task + "</R>" once `gather` calls are in flight at once (or
// kGatherBound has passed), and records the peak and the client's ports and session numbers.
class GatheringServer {
 public:
  GatheringServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(2 * kThreads); };
    server_.set_tcp_nodelay(true);
    server_.Post("/ep", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ports_.insert(request.remote_port);
        sessions_.insert(request.get_param_value("sessionid"));
        peak_ = std::max(peak_, ++in_flight_);
        gathered_.notify_all();
        gathered_.wait_for(lock, kGatherBound, [this] { return peak_ >= gather_; });
      }
      response.set_content("<R>" + request.get_param_value("task") + "</R>", "text/plain");
      const std::lock_guard<std::mutex> lock(mutex_);
      --in_flight_;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~GatheringServer() {
    server_.stop();
    thread_.join();
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ep"; }
  void Gather(int count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    gather_ = count;
    peak_ = 0;
  }
  int Peak() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  std::set<int> Ports() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ports_;
  }
  std::set<std::string> Sessions() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable gathered_;
  int gather_ = 0;
  int in_flight_ = 0;
  int peak_ = 0;
  std::set<int> ports_;
  std::set<std::string> sessions_;
};

// The transport of one session over the back end, against the gathering server.
class ConcurrentCalls {
 protected:
  explicit ConcurrentCalls(HttpBackEnd back_end) {
    const IniFile ini = IniFile::FromText(std::string("[HTTP]\nHttpLib=") +
                                          (back_end == HttpBackEnd::kIndy ? "INDY" : "WINHTTP") +
                                          "\nURL=" + server_.Url() + "\n");
    http_ = MakeComObject<TfxHTTPConnection>(&ini);
    http_->SetSessionID(42);
  }

  // Each thread sets its limits and sends its own task; the replies or errors, by thread.
  std::vector<std::string> CallAtOnce(const std::vector<RequestLimits>& limits) {
    std::vector<std::string> outcomes(limits.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < limits.size(); ++i) {
      threads.emplace_back([this, &limits, &outcomes, i] {
        http_->SetRequestLimits(limits[i]);
        try {
          std::string reply;
          http_->ProcessJob("<T n=\"" + std::to_string(i) + "\"/>", false, reply);
          outcomes[i] = reply;
        } catch (const Exception& e) {
          outcomes[i] = e.ClassName();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return outcomes;
  }

  static std::string Reply(std::size_t i) { return "<R><T n=\"" + std::to_string(i) + "\"/></R>"; }

  GatheringServer server_;
  ComPtr<TfxHTTPConnection> http_;
};

class HttpConcurrencyTest : public ConcurrentCalls, public ::testing::TestWithParam<HttpBackEnd> {
 protected:
  HttpConcurrencyTest() : ConcurrentCalls(GetParam()) {}
};

class IndyPoolTest : public ConcurrentCalls, public ::testing::Test {
 protected:
  IndyPoolTest() : ConcurrentCalls(HttpBackEnd::kIndy) {}
};

INSTANTIATE_TEST_SUITE_P(BothBackEnds, HttpConcurrencyTest, testing::kBothHttpBackEnds,
                         testing::HttpBackEndName);

TEST_P(HttpConcurrencyTest, CallsFromEightThreadsOverlapEachWithItsOwnReplyAndLimits) {
  // One thread allows a reply of a few bytes only: its call alone fails.
  std::vector<RequestLimits> limits(kThreads, RequestLimits{60, 1 << 20});
  limits[3].max_reply_size = 8;
  server_.Gather(kThreads);
  const std::vector<std::string> outcomes = CallAtOnce(limits);
  EXPECT_EQ(server_.Peak(), kThreads);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i], i == 3 ? "EReplyTooLarge" : Reply(i)) << i;
  }
  EXPECT_EQ(server_.Sessions(), std::set<std::string>{"42"});
  // A thread that set no limits of its own has the transport's first ones, whatever others set.
  std::string reply;
  server_.Gather(1);
  http_->ProcessJob("<T n=\"9\"/>", false, reply);
  EXPECT_EQ(reply, Reply(9));
}

TEST_F(IndyPoolTest, ThePoolKeepsOneConnectionPerConcurrentCall) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    server_.Gather(kThreads);
    const std::vector<std::string> outcomes =
        CallAtOnce(std::vector<RequestLimits>(kThreads, RequestLimits{60, 1 << 20}));
    for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], Reply(i));
  }
  // The later rounds went over the connections of the first.
  EXPECT_EQ(server_.Ports().size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace sarnol
