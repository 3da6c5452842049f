#include "server/http/app_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/kernel/base/en_error.h"
#include "client/kernel/codecs/compression.h"
#include "client/platform/os/file_system.h"
#include "server/base/request_log.h"
#include "server/base/server_error.h"
#include "server/corba/corba_front.h"
#include "server/corba/giop_gate.h"
#include "server/dispatch/http_call.h"
#include "server/dispatch/task_dispatcher.h"
#include "server/http/connection_gate.h"
#include "server/release/release_listing.h"
#include "server/release/release_publisher.h"

namespace sarnol {
namespace {

// Keep-alive connections stay open for this many requests (the library's default is 5).
constexpr std::size_t kKeepAliveRequests = 100000;

// Texts from the request (an action, a name in an error) are cut short in the log.
constexpr std::size_t kMaxLoggedText = 300;

std::string Clip(const std::string& text) {
  return text.size() <= kMaxLoggedText ? text : text.substr(0, kMaxLoggedText) + "...";
}

std::string Quote(const std::string& text) {
  return "\"" + Clip(text) + "\"";
}

constexpr char kTooLargeWithoutSession[] =
    "Запрос без открытой сессии слишком велик: больше 65536 байт. Войдите в систему заново.";
static_assert(kMaxRequestWithoutSession == 65536);

// Set by a handler that leaves part of its request unread: the worker then closes the connection
// after the reply, since what follows is no request.
thread_local bool close_after_reply = false;

// A reply is written in pieces, each of which must leave within this time.
constexpr std::chrono::milliseconds kWriteTimeout{5000};

// Waits until the socket is ready for the events, at most `wait`; false when it is not.
bool WaitFor(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

void AddressOf(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

// One request of a connection as the library reads it: first the bytes that the gate received,
// then the socket, every wait bounded by the request's deadline. What it does not read stays with
// the connection for the next request.
class GateStream final : public httplib::Stream {
 public:
  explicit GateStream(GateConnection& connection) : connection_(connection) {}
  ~GateStream() override { connection_.pending.erase(0, offset_); }
  GateStream(const GateStream&) = delete;
  GateStream& operator=(const GateStream&) = delete;

  bool TimedOut() const { return timed_out_; }

  bool is_readable() const override {
    return offset_ < connection_.pending.size() || connection_.Buffered() ||
           WaitFor(connection_.fd.get(), POLLIN, Remaining());
  }
  bool is_writable() const override {
    return WaitFor(connection_.fd.get(), POLLOUT, kWriteTimeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    std::string& pending = connection_.pending;
    if (offset_ >= pending.size()) {
      pending.clear();
      offset_ = 0;
      // A large read goes straight to the caller; small ones (the library reads lines a byte at
      // a time) are served from a buffer.
      if (size >= kChunk) return Receive(ptr, size);
      pending.resize(kChunk);
      const ssize_t got = Receive(pending.data(), pending.size());
      pending.resize(static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got <= 0) return got;
    }
    const std::size_t n = std::min(size, pending.size() - offset_);
    std::memcpy(ptr, pending.data() + offset_, n);
    offset_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!WaitFor(connection_.fd.get(), POLLOUT, kWriteTimeout)) return -1;
    for (;;) {
      const ssize_t sent = connection_.Write(ptr, size);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // TLS may need to read before it writes on; the library then calls again.
        if (!connection_.WantsWrite() && !WaitFor(connection_.fd.get(), POLLIN, kWriteTimeout)) {
          return -1;
        }
        return 0;
      }
      return sent;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(connection_.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
      AddressOf(address, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(connection_.fd.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
      AddressOf(address, ip, port);
  }
  socket_t socket() const override { return connection_.fd.get(); }

 private:
  static constexpr std::size_t kChunk = 16 << 10;

  std::chrono::milliseconds Remaining() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(connection_.deadline -
                                                                 std::chrono::steady_clock::now());
  }

  // Reads what has arrived (through TLS, when the connection speaks it), waiting for it within
  // the request's deadline.
  ssize_t Receive(char* ptr, std::size_t size) {
    for (;;) {
      const ssize_t got = connection_.Read(ptr, size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const short events = connection_.WantsWrite() ? POLLOUT : POLLIN;
        if (!WaitFor(connection_.fd.get(), events, Remaining())) {
          timed_out_ = true;
          return -1;
        }
        continue;
      }
      return got;
    }
  }

  GateConnection& connection_;
  std::size_t offset_ = 0;
  bool timed_out_ = false;
};

// The plain HTTP server: the library parses requests and routes them, the gate decides when a
// connection gets a worker. The library's accept loop hands each connection to the gate at once.
class GatedServer final : public httplib::Server {
 public:
  GatedServer(GateLimits limits, ConnectionGate::Notice notice, SSL_CTX* tls)
      : gate_(
            limits, [this](GateConnection& c) { return ServeOne(c); }, std::move(notice), tls) {
    new_task_queue = [this] { return new Queue(gate_); };
  }
  ~GatedServer() override { gate_.Shutdown(); }
  GatedServer(const GatedServer&) = delete;
  GatedServer& operator=(const GatedServer&) = delete;

 private:
  // Runs the accept loop's task (which gives the socket to process_and_close_socket) at once.
  class Queue final : public httplib::TaskQueue {
   public:
    explicit Queue(ConnectionGate& gate) : gate_(gate) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { gate_.Shutdown(); }

   private:
    ConnectionGate& gate_;
  };

  bool process_and_close_socket(socket_t sock) override {
    gate_.Admit(sock);
    return true;
  }

  bool ServeOne(GateConnection& connection) {
    const bool last = connection.served + 1 >= kKeepAliveRequests;
    bool closed = false;
    bool ok = false;
    bool timed_out = false;
    close_after_reply = false;
    {
      GateStream stream(connection);
      ok = process_request(stream, last, closed, nullptr);
      timed_out = stream.TimedOut();
    }
    return ok && !closed && !last && !timed_out && !close_after_reply;
  }

  ConnectionGate gate_;
};

struct SslContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// The context of HTTPS: TLS 1.2 at the least, the server's certificate with its chain and key.
std::unique_ptr<SSL_CTX, SslContextFree> MakeTlsContext(const ServerSettings& settings) {
  std::unique_ptr<SSL_CTX, SslContextFree> ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* c = ctx.get();
  const bool ok =
      c && SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) == 1 &&
      SSL_CTX_use_certificate_chain_file(c, settings.certificate_file.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(c, settings.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(c) == 1;
  ERR_clear_error();
  if (!ok) {
    throw SettingsError("Cannot load the certificate " + settings.certificate_file +
                        " with its key " + settings.key_file);
  }
  // A write goes out whole, record after record, unless the socket has no room: then it is
  // called again with the same bytes (the library's loop passes them again, maybe moved).
  SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

}  // namespace

struct AppServer::Impl {
  explicit Impl(ServerSettings s)
      : settings(std::move(s)),
        log(settings.log_file),
        releases(settings.release, [this](const std::string& text) { log.Write(text); }),
        sessions(settings.session_timeout, {}, settings.sessions),
        dispatcher(releases, settings.users, sessions, settings.jobs) {
    dispatcher.SetNotice([this](const std::string& text) { log.Write(text); });
    if (!settings.certificate_file.empty()) tls = MakeTlsContext(settings);
    // HTTPS connections go through the same gate: between their requests they hold no worker.
    GateLimits limits;
    limits.workers = settings.threads;
    limits.max_per_address = settings.max_connections_per_address;
    limits.request_deadline = settings.request_timeout;
    server = std::make_unique<GatedServer>(
        limits, [this](const std::string& text) { log.Write(text); }, tls.get());
    // SO_REUSEADDR alone: a restart binds while old connections linger, but a second server on a
    // port in use fails to bind (the library's default, SO_REUSEPORT, would let both listen and
    // share the connections between them). The listening socket is kept to widen its backlog.
    server->set_socket_options([this](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listening_socket = sock;
    });
    server->set_tcp_nodelay(true);
    server->set_keep_alive_max_count(kKeepAliveRequests);
    server->set_payload_max_length(static_cast<std::size_t>(settings.max_request_size));
    // The body is read here, not by the library: it would refuse a form longer than 8192 bytes.
    server->Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                              const httplib::ContentReader& content_reader) {
      const auto start = std::chrono::steady_clock::now();
      std::string body;
      bool checked = false;
      bool refused = false;
      const bool read = content_reader([&](const char* data, std::size_t length) {
        body.append(data, length);
        // A large body is read on only for an open session: the start of a form names it.
        if (!checked && body.size() > kMaxRequestWithoutSession) {
          checked = true;
          refused = !HasSession(request, body, false);
          if (refused) return false;
        }
        return body.size() <= this->settings.max_request_size;
      });
      if (refused) {
        response.status = 200;
        response.set_header("Content-Type", "text/plain; charset=utf-8");
        response.set_header("Connection", "close");
        response.body = ErrorReply(kTooLargeWithoutSession, std::string(), -1);
        close_after_reply = true;
        LogRequest(request, "(request without session)", true, kTooLargeWithoutSession, body.size(),
                   response.body.size(), false, start);
        return;
      }
      if (!read) {
        // The library has set 413 for a body announced too long, or 400 for one cut short.
        if (body.size() > this->settings.max_request_size) response.status = 413;
        if (response.status < 400) response.status = 400;
        return;
      }
      Serve(request, body, response);
    });
    // Idle sessions end on time, with their jobs and transfers, also when no request comes.
    housekeeping = std::thread([this] {
      std::unique_lock lock(mutex);
      while (!housekeeping_ends) {
        run_ended.wait_for(lock, std::chrono::seconds(1));
        if (housekeeping_ends) break;
        lock.unlock();
        sessions.Expire();
        lock.lock();
      }
    });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      housekeeping_ends = true;
    }
    run_ended.notify_all();
    housekeeping.join();
    // The jobs end while the log they write to is still there.
    dispatcher.Jobs().Stop();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Whether the request (its body so far, or whole) names an open session.
  bool HasSession(const httplib::Request& request, std::string_view body, bool whole) {
    const std::string content_type = request.get_header_value("Content-Type");
    HttpRequestParts parts;
    parts.content_type = content_type;
    if (request.has_header("sessionid")) {
      parts.session_header = request.get_header_value("sessionid");
    }
    parts.body = body;
    const std::optional<std::int64_t> session = RequestSession(parts, whole);
    return session && *session != 0 && sessions.Touch(*session);
  }

  void Serve(const httplib::Request& request, const std::string& request_body,
             httplib::Response& response) {
    const auto start = std::chrono::steady_clock::now();
    HttpRequestParts parts;
    const std::string content_type = request.get_header_value("Content-Type");
    parts.content_type = content_type;
    if (request.has_header("method")) parts.method_header = request.get_header_value("method");
    if (request.has_header("sessionid")) {
      parts.session_header = request.get_header_value("sessionid");
    }
    parts.body = request_body;
    parts.address = request.remote_addr;

    // A packed task unpacks within the small limit too unless it comes from an open session.
    const std::uint64_t max_task_size =
        HasSession(request, request_body, true)
            ? settings.max_request_size
            : std::min<std::uint64_t>(settings.max_request_size, kMaxRequestWithoutSession);
    bool packed = false;
    ServerReply reply = AnswerHttpCall(dispatcher, parts, max_task_size, packed);
    std::string body = std::move(reply.text);
    const std::size_t reply_size = body.size();
    response.status = 200;
    response.set_header("Content-Type",
                        packed ? "application/octet-stream" : "text/plain; charset=utf-8");
    response.body = std::move(body);  // set_content would copy a reply of up to megabytes

    LogRequest(request, reply.summary, reply.failed, reply.error, request_body.size(), reply_size,
               packed, start);
  }

  void LogRequest(const httplib::Request& request, const std::string& summary, bool failed,
                  const std::string& error, std::size_t request_size, std::size_t reply_size,
                  bool packed, std::chrono::steady_clock::time_point start) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char timing[32];
    std::snprintf(timing, sizeof timing, "%.3f ms", ms);
    log.Write(request.remote_addr + ":" + std::to_string(request.remote_port) + " " +
              Clip(summary) + " " + (failed ? "error" : "ok") + " " + std::to_string(request_size) +
              " " + std::to_string(reply_size) + (packed ? " packed " : " ") + timing +
              (failed ? " " + Quote(error) : std::string()));
  }

  ServerSettings settings;
  std::unique_ptr<SSL_CTX, SslContextFree> tls;  // HTTPS; before the server, which uses it
  RequestLog log;  // before the releases, which write to it until they go
  ReleasePublisher releases;
  SessionTable sessions;
  TaskDispatcher dispatcher;
  std::unique_ptr<httplib::Server> server;
  int listening_socket = -1;  // the library's, once bound
  // Declared last: it ends before the dispatcher and the sessions it serves.
  std::unique_ptr<CorbaFront> corba;
  std::atomic<int> port{0};
  std::mutex mutex;
  std::condition_variable run_ended;
  bool stopped = false;
  bool running = false;
  bool housekeeping_ends = false;
  std::thread housekeeping;
};

AppServer::AppServer(ServerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

AppServer::~AppServer() {
  Stop();
}

int AppServer::Bind() {
  int port = impl_->settings.port;
  errno = 0;
  if (port == 0) {
    port = impl_->server->bind_to_any_port(impl_->settings.host);
  } else if (!impl_->server->bind_to_port(impl_->settings.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    // The library keeps no error of its own: errno is what its last failing call left.
    const int error = errno;
    std::string reason;
    if (error == EADDRINUSE) {
      reason = ": the port is in use (another server listens on it)";
    } else if (error != 0) {
      reason = ": " + fs::SysErrorMessage(error);
    }
    throw Exception("Cannot listen on " + impl_->settings.host + ":" +
                    std::to_string(impl_->settings.port) + reason);
  }
  // The library listens with a backlog of 5: a burst of clients connecting at once would wait for
  // their connection attempts to be repeated. Listening again widens the queue to the system's.
  if (impl_->listening_socket >= 0) ::listen(impl_->listening_socket, SOMAXCONN);
  impl_->port = port;
  if ((impl_->settings.corba_port >= 0 || impl_->settings.corba_ssl_port >= 0) && !impl_->corba) {
    CorbaFrontSettings corba;
    corba.host = impl_->settings.host;
    corba.port = impl_->settings.corba_port;
    corba.ssl_port = impl_->settings.corba_ssl_port;
    corba.certificate_file = impl_->settings.corba_certificate_file;
    corba.key_file = impl_->settings.corba_key_file;
    corba.authority_file = impl_->settings.corba_authority_file;
    corba.threads = impl_->settings.threads;
    corba.max_request_size = impl_->settings.max_request_size;
    corba.request_timeout = impl_->settings.request_timeout;
    corba.max_connections_per_address = impl_->settings.corba_max_connections_per_address;
    corba.idle_timeout = impl_->settings.corba_idle_timeout;
    // Each connection takes three descriptors (the client's and both ends of its relay to the
    // ORB); the front keeps to a quarter of them, leaving the rest to HTTP and the files.
    const std::size_t descriptors = RaiseDescriptorLimit();
    corba.max_connections = impl_->settings.corba_max_connections != 0
                                ? impl_->settings.corba_max_connections
                                : std::max<std::size_t>(16, descriptors / 4 / 3);
    impl_->corba =
        std::make_unique<CorbaFront>(corba, impl_->dispatcher, impl_->sessions, impl_->log);
    if (impl_->corba->Port() != 0) {
      impl_->log.Write("serving CORBA on " + impl_->corba->Location(""));
    }
    if (impl_->corba->SslPort() != 0) {
      impl_->log.Write("serving CORBA over SSL on " + impl_->corba->SslLocation(""));
    }
  }
  return port;
}

bool AppServer::Run() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return true;
    impl_->running = true;
  }
  impl_->log.Write("listening on " + Url());
  impl_->log.Write(ManifestLogLine(impl_->releases.Current()->Settings().folder));
  const bool ok = impl_->server->listen_after_bind();
  impl_->log.Write("stopped");
  std::lock_guard lock(impl_->mutex);
  impl_->running = false;
  impl_->run_ended.notify_all();
  return ok || impl_->stopped;
}

void AppServer::Stop() {
  std::unique_lock lock(impl_->mutex);
  impl_->stopped = true;
  // The library ignores a stop that comes before its loop runs: ask again until Run has ended.
  while (impl_->running) {
    lock.unlock();
    impl_->server->stop();
    lock.lock();
    impl_->run_ended.wait_for(lock, std::chrono::milliseconds(20));
  }
}

void AppServer::Reload(const std::string& settings_file) {
  // The log first, so that what follows lands in the new file. Standard error stays as it is.
  if (!impl_->settings.log_file.empty() && impl_->log.Reopen()) {
    impl_->log.Write("log file reopened");
  }
  const std::string serving = impl_->releases.Current()->Settings().folder;
  try {
    ReleaseSettings release = ServerSettings::Load(settings_file).release;
    const std::string folder = release.folder;
    // The replaced release goes (and says so) after this line, unless an update still uses it.
    const std::shared_ptr<ClientRelease> replaced = impl_->releases.Publish(std::move(release));
    impl_->log.Write("settings read again from " + settings_file + ": publishing release " +
                     folder + " to new updates");
    impl_->log.Write(ManifestLogLine(folder));
  } catch (const Exception& e) {
    impl_->log.Write("settings not read again from " + settings_file + ", release " + serving +
                     " still published: " + e.ClassName() + ": " + e.Message());
  } catch (const std::exception& e) {
    impl_->log.Write("settings not read again from " + settings_file + ", release " + serving +
                     " still published: " + e.what());
  }
}

SessionTable& AppServer::Sessions() {
  return impl_->sessions;
}

TaskDispatcher& AppServer::Dispatcher() {
  return impl_->dispatcher;
}

ReleasePublisher& AppServer::Releases() {
  return impl_->releases;
}

int AppServer::Port() const {
  return impl_->port;
}

int AppServer::CorbaPort() const {
  return impl_->corba ? impl_->corba->Port() : 0;
}

std::string AppServer::CorbaLocation(const std::string& key) const {
  return impl_->corba ? impl_->corba->Location(key) : std::string();
}

int AppServer::CorbaSslPort() const {
  return impl_->corba ? impl_->corba->SslPort() : 0;
}

std::string AppServer::CorbaSslLocation(const std::string& key) const {
  return impl_->corba ? impl_->corba->SslLocation(key) : std::string();
}

std::string AppServer::Url() const {
  const std::string scheme = impl_->settings.certificate_file.empty() ? "http" : "https";
  return scheme + "://" + impl_->settings.host + ":" + std::to_string(impl_->port) + "/";
}

}  // namespace sarnol
