/*
 * Answers HTTP or HTTPS POST requests on any path: the handler reads the body, Serve turns it and
 * a few headers into a call, passes that to the dispatcher, sends the reply and logs one line.
 * Bind must come before Run, which listens on the socket already bound and blocks its thread until
 * another thread calls Stop. Run and Stop agree through the flags stopped and running, both
 * guarded by one mutex.
 */
#include "server/app_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "client/kernel/base/en_error.h"
#include "client/kernel/codecs/compression.h"
#include "server/http_call.h"
#include "server/request_log.h"
#include "server/task_dispatcher.h"

namespace sarnol {
namespace {

// Keep-alive connections stay open for this many requests (the library's default is 5).
constexpr std::size_t kKeepAliveRequests = 100000;

// Texts from the request (an action, a name in an error) are cut short in the log.
constexpr std::size_t kMaxLoggedText = 300;

// A text of 300 bytes stays whole; one of 301 becomes its first 300 and three dots.
std::string Clip(const std::string& text) {
  return text.size() <= kMaxLoggedText ? text : text.substr(0, kMaxLoggedText) + "...";
}

std::string Quote(const std::string& text) {
  return "\"" + Clip(text) + "\"";
}

}  // namespace

struct TAppServer::Impl {
  explicit Impl(TServerSettings s)
      : settings(std::move(s)),
        release(settings.release),
        sessions(settings.session_timeout),
        dispatcher(release, settings.users, sessions),
        log(settings.log_file) {
    if (settings.certificate_file.empty()) {
      server = std::make_unique<httplib::Server>();
    } else {
      auto ssl = std::make_unique<httplib::SSLServer>(settings.certificate_file.c_str(),
                                                      settings.key_file.c_str());
      // The library's constructor does not throw on bad files; it only leaves the server invalid,
      // so this is asked before anything else uses it.
      if (!ssl->is_valid()) {
        throw ESettingsError("Cannot load the certificate " + settings.certificate_file +
                             " with its key " + settings.key_file);
      }
      server = std::move(ssl);
    }
    const int threads = settings.threads;
    // The library calls this when it starts to listen and deletes the pool itself, hence the bare
    // new.
    server->new_task_queue = [threads] {
      return new httplib::ThreadPool(static_cast<std::size_t>(threads));
    };
    server->set_tcp_nodelay(true);
    server->set_keep_alive_max_count(kKeepAliveRequests);
    server->set_payload_max_length(static_cast<std::size_t>(settings.max_request_size));
    // The body is read here, not by the library: it would refuse a form longer than 8192 bytes.
    server->Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& content_reader) {
      std::string body;
      // Returning false ends the read early. With a limit of 10 bytes, pieces of 6 and 6 stop at
      // 12, so the body outgrows the limit by one piece at most, even when no length was
      // announced.
      const bool read = content_reader([&](const char* data, std::size_t length) {
        body.append(data, length);
        return body.size() <= this->settings.max_request_size;
      });
      if (!read) {
        // The library has set 413 for a body announced too long, or 400 for one cut short.
        if (body.size() > this->settings.max_request_size) response.status = 413;
        if (response.status < 400) response.status = 400;
        return;
      }
      Serve(request, body, response);
    });
  }

  void Serve(const httplib::Request& request, const std::string& request_body,
             httplib::Response& response) {
    const auto start = std::chrono::steady_clock::now();
    THttpRequestParts parts;
    const std::string content_type = request.get_header_value("Content-Type");
    parts.content_type = content_type;
    // A missing header also reads as an empty string, so its presence is asked first and an absent
    // one leaves the field at its default.
    if (request.has_header("method")) parts.method_header = request.get_header_value("method");
    if (request.has_header("sessionid")) {
      parts.session_header = request.get_header_value("sessionid");
    }
    parts.body = request_body;

    TServerReply reply;
    try {
      reply = dispatcher.Dispatch(ParseHttpCall(parts, settings.max_request_size));
    } catch (const ENError& e) {
      // An unreadable request still gets an ordinary reply: the error travels in the text, under
      // status 200 like any other answer.
      reply.failed = true;
      reply.summary = "(unreadable request)";
      reply.error = e.Msg();
      reply.text = TTaskDispatcher::ErrorReply(e.Msg(), e.AlterMsg(), e.Code());
    }
    std::string body = std::move(reply.text);
    // A reply exactly at the threshold goes out plain. The content type set below tells the client
    // which form it got.
    const bool packed = reply.compress && body.size() > kCompressThreshold;
    if (packed) CompressData(body, reply.file_part ? TPackEffort::kFastest : TPackEffort::kDefault);
    // Taken after packing and before the body is moved away, so the log shows the bytes sent.
    const std::size_t reply_size = body.size();
    response.status = 200;
    response.set_header("Content-Type",
                        packed ? "application/octet-stream" : "text/plain; charset=utf-8");
    response.body = std::move(body);  // set_content would copy a reply of up to megabytes

    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char timing[32];
    std::snprintf(timing, sizeof timing, "%.3f ms", ms);
    log.Write(request.remote_addr + ":" + std::to_string(request.remote_port) + " " +
              Clip(reply.summary) + " " + (reply.failed ? "error" : "ok") + " " +
              std::to_string(request_body.size()) + " " + std::to_string(reply_size) +
              (packed ? " packed " : " ") + timing +
              (reply.failed ? " " + Quote(reply.error) : std::string()));
  }

  // Members are built in this order: those below read settings, and dispatcher takes release and
  // sessions, so keep them above it. The server goes before the objects its handler uses.
  TServerSettings settings;
  TClientRelease release;
  TSessionTable sessions;
  TTaskDispatcher dispatcher;
  TRequestLog log;
  std::unique_ptr<httplib::Server> server;
  std::atomic<int> port{0};
  std::mutex mutex;
  std::condition_variable run_ended;
  // Never cleared again, so a stopped server cannot be run a second time.
  bool stopped = false;
  bool running = false;
};

TAppServer::TAppServer(TServerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

TAppServer::~TAppServer() {
  Stop();
}

// Port 0 lets the system choose; the number it gives is kept for Port and Url, while settings
// keeps 0. Either way of failing ends as -1 and throws.
int TAppServer::Bind() {
  int port = impl_->settings.port;
  if (port == 0) {
    port = impl_->server->bind_to_any_port(impl_->settings.host);
  } else if (!impl_->server->bind_to_port(impl_->settings.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    throw Exception("Cannot listen on " + impl_->settings.host + ":" +
                    std::to_string(impl_->settings.port));
  }
  impl_->port = port;
  return port;
}

bool TAppServer::Run() {
  {
    std::lock_guard lock(impl_->mutex);
    // A Stop that came first wins: nothing is served, and that counts as success.
    if (impl_->stopped) return true;
    impl_->running = true;
  }
  impl_->log.Write("listening on " + Url());
  const bool ok = impl_->server->listen_after_bind();
  impl_->log.Write("stopped");
  std::lock_guard lock(impl_->mutex);
  impl_->running = false;
  impl_->run_ended.notify_all();
  // A false result from the library after a requested stop is not a failure.
  return ok || impl_->stopped;
}

// Returns once Run has ended. A request handler must not call it, as Run waits for the handlers to
// finish.
void TAppServer::Stop() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopped = true;
  // The library ignores a stop that comes before its loop runs: ask again until Run has ended.
  while (impl_->running) {
    // Run needs this mutex to clear running, so it is not held during the library's stop.
    lock.unlock();
    impl_->server->stop();
    lock.lock();
    impl_->run_ended.wait_for(lock, std::chrono::milliseconds(20));
  }
}

int TAppServer::Port() const {
  return impl_->port;
}

std::string TAppServer::Url() const {
  const std::string scheme = impl_->settings.certificate_file.empty() ? "http" : "https";
  return scheme + "://" + impl_->settings.host + ":" + std::to_string(impl_->port) + "/";
}

}  // namespace sarnol
