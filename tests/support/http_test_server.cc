#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace sarnol::testing {

namespace {

std::string LoopbackUrl(const std::string& scheme, int port, std::string_view path) {
  return scheme + "://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace

// An absent header and one with an empty value both give an empty string. When a header was sent
// several times this gives just one value; Headers gives them all.
std::string ReceivedRequest::Header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> ReceivedRequest::Headers(const std::string& name) const {
  std::vector<std::string> values;
  const auto [first, last] = headers.equal_range(name);
  for (auto it = first; it != last; ++it) values.push_back(it->second);
  return values;
}

// Returns the expectation itself so that calls can be chained. What is set here is not used when a
// handler is set too, since Serve then leaves the whole reply to the handler.
ExpectedRequest& ExpectedRequest::Reply(int reply_status, std::string reply_body,
                                        std::string reply_content_type) {
  status = reply_status;
  body = std::move(reply_body);
  content_type = std::move(reply_content_type);
  return *this;
}

ExpectedRequest& ExpectedRequest::ReplyHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

ExpectedRequest& ExpectedRequest::Handle(
    std::function<void(const httplib::Request&, httplib::Response&)> fn) {
  handler = std::move(fn);
  return *this;
}

HttpTestServer::HttpTestServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") {
  Start();
}

HttpTestServer::HttpTestServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      scheme_("https") {
  // The library's constructor does not throw on bad certificate files; it only leaves the server
  // invalid, so this has to be asked before starting.
  if (!server_->is_valid()) throw std::runtime_error("the test HTTPS server cannot load its keys");
  Start();
}

// The order matters: handlers first, then the bind, which fixes the port that Url reports, then
// the thread that accepts. On return the server is ready for requests.
void HttpTestServer::Start() {
  server_->set_tcp_nodelay(true);
  // Lets one connection carry up to 1000 requests, so that the server does not close a kept-alive
  // connection in the middle of a test.
  server_->set_keep_alive_max_count(1000);
  // Routed handlers, not a pre-routing one: only they see the request body.
  const auto serve = [this](const httplib::Request& request, httplib::Response& response) {
    Serve(request, response);
  };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Patch(".*", serve);
  server_->Delete(".*", serve);
  server_->Options(".*", serve);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server cannot bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the accept loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stops and joins first, so that no request is still being served when the queue is judged.
// Entries from next_ on were never reached: with three expected and two received, the one at index
// 2 is reported.
HttpTestServer::~HttpTestServer() {
  server_->stop();
  thread_.join();
  const std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = next_; i < expected_.size(); ++i) {
    failures_.push_back("expected " + expected_[i].method + " " + expected_[i].path +
                        " was never received");
  }
  for (const std::string& failure : failures_) ADD_FAILURE() << "test server: " << failure;
}

std::string HttpTestServer::Url(std::string_view path) const {
  return LoopbackUrl(scheme_, port_, path);
}

// The returned reference is filled in by the caller after the lock is released, so the reply must
// be complete before the client sends the request.
ExpectedRequest& HttpTestServer::Expect(std::string method, std::string path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  ExpectedRequest& expected = expected_.emplace_back();
  expected.method = std::move(method);
  expected.path = std::move(path);
  return expected;
}

std::vector<ReceivedRequest> HttpTestServer::Received() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// Swapping the list out means a failure is reported once and not again by the destructor.
// Expectations still waiting are not counted here; only the destructor reports those.
void HttpTestServer::Verify() {
  std::vector<std::string> failures;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    failures.swap(failures_);
  }
  for (const std::string& failure : failures) ADD_FAILURE() << "test server: " << failure;
}

void HttpTestServer::Serve(const httplib::Request& request, httplib::Response& response) {
  ExpectedRequest expected;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any check, so Received also shows the requests that were refused.
    received_.push_back(ReceivedRequest{request.method, request.path, request.target,
                                        request.version, request.body, request.headers,
                                        request.remote_port});
    if (next_ >= expected_.size()) {
      failures_.push_back("unexpected " + request.method + " " + request.path);
      response.status = 599;
      return;
    }
    // Copied, so that it can be used after the lock is released. The index moves on even on a
    // mismatch: if GET /a and GET /b are expected and POST /a and GET /b arrive, only the first
    // fails.
    expected = expected_[next_++];
    if (expected.method != request.method || expected.path != request.path) {
      failures_.push_back("expected " + expected.method + " " + expected.path + ", received " +
                          request.method + " " + request.path);
      response.status = 599;
      return;
    }
  }
  // The handler runs outside the lock, so that it may wait for other requests.
  if (expected.handler) {
    expected.handler(request, response);
    return;
  }
  response.status = expected.status;
  // Adds rather than replaces, so a name queued twice is sent twice.
  for (const auto& [name, value] : expected.headers) response.headers.emplace(name, value);
  response.set_content(expected.body, expected.content_type.c_str());
}

ResettingServer::ResettingServer() {
  listener_ = BindLoopbackListener(port_);
  if (::listen(listener_, 16) != 0) throw std::runtime_error("listen() failed");
  thread_ = std::thread([this] {
    while (!stopping_) {
      if (PollSocket(listener_, POLLIN, 200) <= 0) continue;
      const LoopbackSocket connection = AcceptConnection(listener_);
      if (connection == kNoSocket) continue;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++connections_;
      }
      // Read the request's head, then close with a reset (linger with no time).
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos &&
             PollSocket(connection, POLLIN, 5000) > 0) {
        const long n = ReceiveSome(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      ResetOnClose(connection);
      CloseSocket(connection);
    }
  });
}

ResettingServer::~ResettingServer() {
  stopping_ = true;
  thread_.join();
  CloseSocket(listener_);
}

std::string ResettingServer::Url(std::string_view path) const {
  return LoopbackUrl("http", port_, path);
}

int ResettingServer::connections() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

}  // namespace sarnol::testing
