// Loopback servers for network tests. HttpTestServer serves HTTP or HTTPS on 127.0.0.1 with
// Nagle's algorithm off and holds ordered expectations: each request must match the next one,
// and when the server stops, every expectation must have been met and nothing else received.
// ResettingServer reads a request and resets the connection; UnusedLoopbackPort names a port
// that refuses connections.
#pragma once

#include <httplib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/loopback_port.h"

namespace sarnol::testing {

// A request as the server received it.
struct ReceivedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent on the request line
  std::string version;
  std::string body;
  httplib::Headers headers;
  int remote_port = -1;  // tells the client's connections apart

  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
  // The first value of the header, or empty.
  std::string Header(const std::string& name) const;
  // Every value of the header, in order.
  std::vector<std::string> Headers(const std::string& name) const;
};

// One expected request and the reply to it. The canned reply is used unless a handler is set.
struct ExpectedRequest {
  std::string method;
  std::string path;
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::function<void(const httplib::Request&, httplib::Response&)> handler;

  ExpectedRequest& Reply(int reply_status, std::string reply_body,
                         std::string reply_content_type = "text/plain");
  ExpectedRequest& ReplyHeader(std::string name, std::string value);
  ExpectedRequest& Handle(std::function<void(const httplib::Request&, httplib::Response&)> fn);
};

class HttpTestServer {
 public:
  // Plain HTTP.
  HttpTestServer();
  // HTTPS with the certificate chain and key in PEM files.
  HttpTestServer(const std::string& cert_file, const std::string& key_file);
  // Stops the server and reports every unmet expectation and unexpected request as a failure.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by the path.
  std::string Url(std::string_view path = "/") const;

  // Adds the next expected request; the reference stays valid until the server goes.
  ExpectedRequest& Expect(std::string method, std::string path);

  // The requests received so far, in order.
  std::vector<ReceivedRequest> Received() const;
  // Reports the failures seen so far and clears them; the server keeps running.
  void Verify();

 private:
  void Start();
  void Serve(const httplib::Request& request, httplib::Response& response);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::deque<ExpectedRequest> expected_;
  std::size_t next_ = 0;
  std::vector<ReceivedRequest> received_;
  std::vector<std::string> failures_;
};

// Accepts connections on loopback, reads each request's head and resets the connection.
class ResettingServer {
 public:
  ResettingServer();
  ~ResettingServer();
  ResettingServer(const ResettingServer&) = delete;
  ResettingServer& operator=(const ResettingServer&) = delete;

  int port() const { return port_; }
  std::string Url(std::string_view path = "/") const;
  int connections() const;

 private:
  LoopbackSocket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  int connections_ = 0;
};

}  // namespace sarnol::testing
