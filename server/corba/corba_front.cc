#include "server/corba/corba_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>
// The service contexts of a request: the ORB's own headers, in the order they need.
// clang-format off
#include <omniORB4/internal/giopStrand.h>
#include <omniORB4/internal/giopStream.h>
#include <omniORB4/internal/GIOP_S.h>
// clang-format on
#include <omniORB4/sslContext.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/compression.h"
#include "idl/appserver.hh"
#include "server/base/server_error.h"
#include "server/corba/giop_gate.h"
#include "server/dispatch/http_call.h"
#include "server/sessions/unknown_sessions.h"

namespace sarnol {
namespace {

constexpr const char* kObjectKeys[] = {"SessionProvider", "DataSetProvider", "TransactEngine"};

// Texts from the request are cut short in the log.
constexpr std::size_t kMaxLoggedText = 300;

std::string Clip(const std::string& text) {
  return text.size() <= kMaxLoggedText ? text : text.substr(0, kMaxLoggedText) + "...";
}

// A call without a session (the login's session check and the login) is refused above this size,
// before it is unpacked or parsed.
constexpr std::size_t kMaxRequestWithoutSession = 64 << 10;

// The client address of the call that this thread serves ("" for none): set when a request's
// header has arrived, before its arguments are read, on the thread that then serves it.
thread_local std::string t_peer_address;

// "giop:tcp:127.0.0.1:40112" (or "giop:ssl:[::1]:40112") -> "127.0.0.1" ("[::1]").
std::string HostOfPeer(std::string_view peer) {
  for (int i = 0; i < 2; ++i) {
    const std::size_t colon = peer.find(':');
    if (colon == std::string_view::npos) return std::string(peer);
    peer.remove_prefix(colon + 1);
  }
  return std::string(peer.substr(0, peer.rfind(':')));
}

// The client behind each of the gate's connections to the ORB, by the ORB's name of the
// connection ("giop:unix:<file> <serial>", never reused): the address the gate's first message on
// it gave (kGatePeerContextId). Only the first message of a connection sets it, so a client's own
// messages cannot change it. Names of connections long closed are forgotten beyond a bound.
class GatePeers {
 public:
  std::string Of(const std::string& connection, const IOP::ServiceContextList& contexts) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = peers_.find(connection); found != peers_.end()) return found->second;
    std::string address;
    for (CORBA::ULong i = 0; i < contexts.length(); ++i) {
      if (contexts[i].context_id != kGatePeerContextId) continue;
      const auto& data = contexts[i].context_data;
      address.assign(reinterpret_cast<const char*>(data.get_buffer()), data.length());
      break;
    }
    peers_.emplace(connection, address);
    order_.push_back(connection);
    if (order_.size() > kRemembered) {
      peers_.erase(order_.front());
      order_.pop_front();
    }
    return address;
  }

 private:
  static constexpr std::size_t kRemembered = 1 << 16;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> peers_;
  std::deque<std::string> order_;
};

GatePeers& TheGatePeers() {
  static GatePeers peers;
  return peers;
}

CORBA::Boolean RememberPeer(omni::omniInterceptors::serverReceiveRequest_T::info_T& info) {
  const char* peer = info.peeraddress();
  const std::string_view name = peer ? peer : "";
  // The ORB listens on the gate's socket file only; a connection of another kind is a peer of
  // its own.
  t_peer_address = name.starts_with("giop:unix:")
                       ? TheGatePeers().Of(std::string(name), info.giop_s.service_contexts())
                       : HostOfPeer(name);
  return true;
}

// Only one front of a process serves at a time: the ORB and its interceptors are the process's.
// A front holds the claim from its start until the last of its parts has ended; no one else sets
// or clears it.
class FrontClaim {
 public:
  FrontClaim() {
    const std::lock_guard lock(mutex_);
    if (held_) throw Exception("A CORBA front of this process is serving already");
    held_ = true;
  }
  ~FrontClaim() {
    const std::lock_guard lock(mutex_);
    held_ = false;
  }
  FrontClaim(const FrontClaim&) = delete;
  FrontClaim& operator=(const FrontClaim&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline bool held_ = false;
};

// Removes the socket folders of this user's servers that ended without removing theirs (killed):
// those whose socket file no longer takes a connection. A folder of the last minute may belong to
// a server that is starting, and is left alone.
void RemoveStaleSocketFolders(const std::string& temp) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(temp, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("appserver-corba-", 0) != 0) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || info.st_mtime > std::time(nullptr) - 60) {
      continue;
    }
    const std::string socket_file = entry.path().string() + "/orb";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_file.c_str(), sizeof address.sun_path - 1);
    const bool refused =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        (errno == ECONNREFUSED || errno == ENOENT);
    ::close(fd);
    if (refused) std::filesystem::remove_all(entry.path(), error);
  }
}

// The ORB's SSL context. The TLS of the SSL port is made by the front's gate, so the ORB's own SSL
// transport gets a context without files and stays idle rather than warning that it has none.
// Check tells whether the files can be used, with the reason when they cannot.
class FrontSslContext final : public sslContext {
 public:
  FrontSslContext(std::string certificate, std::string key, std::string authority)
      : certificate_(std::move(certificate)),
        key_(std::move(key)),
        authority_(std::move(authority)) {}

  // Whether the files can be used, as the ORB will use them: "" or the reason.
  static std::string Check(const std::string& certificate, const std::string& key,
                           const std::string& authority) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return "OpenSSL cannot make a context";
    std::string failure;
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate.c_str()) != 1) {
      failure = "cannot read the certificate " + certificate;
    } else if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
               SSL_CTX_check_private_key(ctx) != 1) {
      failure = "cannot read the key " + key + " or it does not match the certificate";
    } else if (SSL_CTX_load_verify_locations(ctx, authority.c_str(), nullptr) != 1) {
      failure = "cannot read the certificate authority " + authority;
    }
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return failure;
  }

 protected:
  void set_supported_versions() override {
    SSL_CTX_set_min_proto_version(get_SSL_CTX(), TLS1_2_VERSION);
  }
  void set_certificate() override {
    if (certificate_.empty()) return;
    Require(SSL_CTX_use_certificate_chain_file(get_SSL_CTX(), certificate_.c_str()));
  }
  void set_privatekey() override {
    if (key_.empty()) return;
    Require(SSL_CTX_use_PrivateKey_file(get_SSL_CTX(), key_.c_str(), SSL_FILETYPE_PEM));
    Require(SSL_CTX_check_private_key(get_SSL_CTX()));
  }
  void set_CA() override {
    if (authority_.empty()) return;
    Require(SSL_CTX_load_verify_locations(get_SSL_CTX(), authority_.c_str(), nullptr));
    SSL_CTX_set_client_CA_list(get_SSL_CTX(), SSL_load_client_CA_file(authority_.c_str()));
  }
  int set_verify_mode() override { return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT; }

 private:
  static void Require(int result) {
    if (result != 1) throw CORBA::INITIALIZE(0, CORBA::COMPLETED_NO);
  }

  std::string certificate_, key_, authority_;
};

Sarnol::Octets* NewOctets(const std::string& bytes) {
  const auto length = static_cast<CORBA::ULong>(bytes.size());
  CORBA::Octet* buffer = Sarnol::Octets::allocbuf(length);
  if (length != 0) std::memcpy(buffer, bytes.data(), length);
  return new Sarnol::Octets(length, length, buffer, true);
}

// Calls of unknown sessions wait out their delay in a quarter of the worker threads at most, so
// that the others serve real sessions; one address takes four of those at most.
UnknownSessionSettings UnknownSessionSettingsFor(int threads) {
  UnknownSessionSettings settings;
  settings.waiting_in_all = std::max(1, threads / 4);
  settings.waiting_per_address = std::min(4, settings.waiting_in_all);
  return settings;
}

SessionSecret SecretOf(const Sarnol::SessionKey& key) {
  SessionSecret secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = key.secret[i];
  return secret;
}

// The session a call names: its full number (0 for none), and whether the call named one that
// is not open (a wrong secret, a guessed number, or a session that has ended).
struct CallSession {
  std::int64_t id = 0;
  bool unknown = false;
};

// What the servants share: the dispatcher, the session table, the log, the request limit and the
// account of unknown sessions.
struct FrontContext {
  TaskDispatcher& dispatcher;
  SessionTable& sessions;
  RequestLog& log;
  std::uint64_t max_request_size;
  UnknownSessions unknown;

  // The session of the call's key: found by the low 32 bits of its number (the client's COM
  // library keeps no more) together with its secret. A key that finds none is counted and
  // delayed; a call of an address that has too many such calls waiting is refused unlooked at.
  CallSession Session(const Sarnol::SessionKey& key) {
    if (key.id == 0) return {};
    const std::string address = t_peer_address;
    if (unknown.Refuse(address)) throw CORBA::NO_RESOURCES(0, CORBA::COMPLETED_NO);
    const std::int64_t id = sessions.FullId(static_cast<std::uint32_t>(key.id), SecretOf(key));
    if (id != 0) return {id, false};
    unknown.Fail(address);
    return {0, true};
  }

  void Log(const std::string& summary, const ServerReply& reply, std::size_t request_size,
           std::size_t reply_size, bool packed, std::chrono::steady_clock::time_point start) {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char timing[32];
    std::snprintf(timing, sizeof timing, "%.3f ms", ms);
    log.Write("corba " + Clip(summary) + " " + (reply.failed ? "error" : "ok") + " " +
              std::to_string(request_size) + " " + std::to_string(reply_size) +
              (packed ? " packed " : " ") + timing +
              (reply.failed ? " \"" + Clip(reply.error) + "\"" : std::string()));
  }

  // A job or metadata call of the session, logged (the calls of unknown sessions have lines of
  // their own): the dispatcher's reply.
  ServerReply Reply(ServerCall call, const CallSession& session) {
    const auto start = std::chrono::steady_clock::now();
    call.session_id = session.id;
    call.address = t_peer_address;  // the caps per address hold over CORBA too
    ServerReply reply = dispatcher.Dispatch(call);
    if (!session.unknown) {
      Log(reply.summary, reply, call.task.size() + call.job_id.size() + call.provider_name.size(),
          reply.text.size(), false, start);
    }
    return reply;
  }

  // The same, its reply text, or ServerError with it when it failed.
  std::string Call(ServerCall call, const CallSession& session) {
    ServerReply reply = Reply(std::move(call), session);
    if (reply.failed) throw Sarnol::ServerError(reply.text.c_str());
    return std::move(reply.text);
  }
};

// The value of `name="..."` in a reply text.
std::optional<std::string> QuotedValue(const std::string& text, const std::string& name) {
  const std::string marker = name + "=\"";
  const std::size_t begin = text.find(marker);
  if (begin == std::string::npos) return std::nullopt;
  const std::size_t end = text.find('"', begin + marker.size());
  if (end == std::string::npos) return std::nullopt;
  return text.substr(begin + marker.size(), end - begin - marker.size());
}

[[noreturn]] void RaiseUnreadable(const std::string& what) {
  throw Sarnol::ServerError(("The server's reply cannot be read: " + what).c_str());
}

CORBA::Long IntAttr(const XmlElement& element, const char* name) {
  try {
    return std::stoi(element.Attribute(name).value_or("0"));
  } catch (const std::exception&) {
    RaiseUnreadable(name);
  }
}

class SessionProviderServant : public POA_Sarnol::SessionProvider {
 public:
  explicit SessionProviderServant(FrontContext& context) : context_(context) {}
  CORBA::Boolean Touch(const Sarnol::SessionKey& session) override {
    const std::int64_t id = context_.Session(session).id;
    return id != 0 && context_.sessions.Touch(id).has_value();
  }

 private:
  FrontContext& context_;
};

class DataSetProviderServant : public POA_Sarnol::DataSetProvider {
 public:
  explicit DataSetProviderServant(FrontContext& context) : context_(context) {}

  Sarnol::Metadata* GetMetadata(const Sarnol::SessionKey& session,
                                const char* provider_name) override {
    const CallSession who = context_.Session(session);
    ServerCall call;
    call.method = "get_metadata";
    call.provider_name = provider_name;
    const XmlElement root = ElementFromText(context_.Call(std::move(call), who), false);
    if (!root) RaiseUnreadable("metadata");
    auto metadata = std::make_unique<Sarnol::Metadata>();
    Fill(root, "fields", metadata->fields);
    Fill(root, "header", metadata->header);
    Fill(root, "params", metadata->params);
    return metadata.release();
  }

 private:
  static void Fill(const XmlElement& root, const char* name, Sarnol::FieldDefs& defs) {
    const XmlElement list = FindChildElement(root, name);
    if (!list) RaiseUnreadable(name);
    const std::vector<XmlElement> items = list.ChildElements();
    const auto count = static_cast<CORBA::ULong>(items.size());
    defs.dataTypes.length(count);
    defs.names.length(count);
    defs.lengths.length(count);
    defs.scales.length(count);
    for (CORBA::ULong i = 0; i < count; ++i) {
      defs.dataTypes[i] = IntAttr(items[i], "type");
      defs.names[i] = CORBA::string_dup(items[i].Attribute("name").value_or("").c_str());
      defs.lengths[i] = IntAttr(items[i], "len");
      defs.scales[i] = IntAttr(items[i], "scale");
    }
  }

  FrontContext& context_;
};

class TransactEngineServant : public POA_Sarnol::TransactEngine {
 public:
  explicit TransactEngineServant(FrontContext& context) : context_(context) {}

  // The session is found before the request is unpacked or parsed: a call without one (the
  // login's, or one of an unknown session) may be small only, packed or not.
  Sarnol::Octets* ProcessRequest(const Sarnol::SessionKey& session, const Sarnol::Octets& request,
                                 Sarnol::SessionKey_out opened) override {
    const auto start = std::chrono::steady_clock::now();
    const CallSession who = context_.Session(session);
    opened = Sarnol::SessionKey{};
    bool packed = false;
    ServerReply reply;
    if (who.id == 0 && request.length() > kMaxRequestWithoutSession) {
      reply.failed = true;
      reply.summary = "(request without a session)";
      reply.error = "Запрос без сессии больше допустимого: " + std::to_string(request.length()) +
                    " байт при пределе " + std::to_string(kMaxRequestWithoutSession);
      reply.text = ErrorReply(reply.error, std::string(), -1);
    } else {
      HttpRequestParts parts;
      parts.content_type = "application/octet-stream";
      parts.method_header = "job_process";
      parts.session_header = std::to_string(who.id);
      parts.address = t_peer_address;
      parts.body =
          std::string_view(reinterpret_cast<const char*>(request.get_buffer()), request.length());
      const std::uint64_t limit =
          who.id == 0 ? kMaxRequestWithoutSession : context_.max_request_size;
      reply = AnswerHttpCall(context_.dispatcher, parts, limit, packed);
    }
    if (reply.opened_session != 0) {
      if (const std::optional<ServerSession> own = context_.sessions.Touch(reply.opened_session)) {
        opened.id = own->id;
        for (std::size_t i = 0; i < own->secret.size(); ++i) opened.secret[i] = own->secret[i];
      }
    }
    std::string body = std::move(reply.text);
    Sarnol::Octets* out = NewOctets(body);
    if (!who.unknown) {
      context_.Log(reply.summary, reply, request.length(), body.size(), packed, start);
    }
    return out;
  }

  CORBA::Long StartJob(const Sarnol::SessionKey& session, const char* task) override {
    const CallSession who = context_.Session(session);
    ServerCall call;
    call.method = "job_start";
    call.task = task;
    const std::optional<std::string> id =
        QuotedValue(context_.Call(std::move(call), who), "job_id");
    try {
      return std::stoi(id.value_or(""));
    } catch (const std::exception&) {
      RaiseUnreadable("job_id");
    }
  }

  Sarnol::JobStatus* GetJobStatus(const Sarnol::SessionKey& session, CORBA::Long job_id) override {
    const XmlElement root = ElementFromText(Job("job_get_status", session, job_id), false);
    const XmlElement status = root ? FindChildElement(root, "status") : XmlElement();
    if (!status) RaiseUnreadable("status");
    auto out = std::make_unique<Sarnol::JobStatus>();
    out->globalWorkAmount = IntAttr(status, "global_work_amount");
    out->globalCompletionStatus = IntAttr(status, "global_completion_status");
    out->globalTaskName =
        CORBA::string_dup(status.Attribute("global_task_name").value_or("").c_str());
    out->localWorkAmount = IntAttr(status, "local_work_amount");
    out->localCompletionStatus = IntAttr(status, "local_completion_status");
    out->localTaskName =
        CORBA::string_dup(status.Attribute("local_task_name").value_or("").c_str());
    return out.release();
  }

  CORBA::Boolean CancelJob(const Sarnol::SessionKey& session, CORBA::Long job_id) override {
    return QuotedValue(Job("job_cancel", session, job_id), "ok").value_or("0") == "1";
  }

  // The job's result, or "error: " with the error document of a job that failed or cannot be
  // fetched: a reply as over HTTP, which the client's job manager reads as the job's outcome.
  Sarnol::Octets* FetchJob(const Sarnol::SessionKey& session, CORBA::Long job_id) override {
    const CallSession who = context_.Session(session);
    ServerCall call;
    call.method = "job_fetch";
    call.job_id = std::to_string(job_id);
    return NewOctets(context_.Reply(std::move(call), who).text);
  }

 private:
  std::string Job(const char* method, const Sarnol::SessionKey& session, CORBA::Long job_id) {
    const CallSession who = context_.Session(session);
    ServerCall call;
    call.method = method;
    call.job_id = std::to_string(job_id);
    return context_.Call(std::move(call), who);
  }

  FrontContext& context_;
};

}  // namespace

struct CorbaFront::Impl {
  FrontClaim claim;  // first, so that it is held until the rest has ended
  FrontContext context;
  // The clients' ports: connections checked there and relayed to the ORB, which listens on a
  // socket file in a folder of the server's own.
  std::unique_ptr<GiopGate> gate;
  std::string orb_folder;
  std::string host;
  int port = 0;      // 0: none
  int ssl_port = 0;  // 0: none
  // The ORB's SSL context (sslContext::singleton), kept while the ORB may use it.
  std::unique_ptr<FrontSslContext> ssl_context;
  CORBA::ORB_var orb;
  PortableServer::POA_var poa;
  SessionProviderServant session_provider{context};
  DataSetProviderServant data_set_provider{context};
  TransactEngineServant transact_engine{context};

  // Opens the gate on the clients' ports, relaying to the ORB's socket file in a new folder of the
  // server's own; gives the socket file's name.
  std::string OpenGate(const CorbaFrontSettings& settings, RequestLog& log);
  // Starts the ORB on the socket file with the servants of the three objects, then the gate; the
  // gate is shut down again when the ORB does not start.
  void StartOrb(const CorbaFrontSettings& settings, const std::string& socket_file);
  // Destroys the ORB. An ORB deletes the SSL context it was given as it ends, so the context is
  // taken back from it first and ends with the front.
  void DestroyOrb() {
    if (sslContext::singleton == ssl_context.get()) sslContext::singleton = nullptr;
    orb->destroy();
  }
};

std::string CorbaFront::Impl::OpenGate(const CorbaFrontSettings& settings, RequestLog& log) {
  GiopGateLimits limits;
  limits.max_per_address = settings.max_connections_per_address;
  limits.max_connections = settings.max_connections;
  limits.request_deadline = settings.request_timeout;
  limits.idle_timeout = settings.idle_timeout;
  limits.max_message = settings.max_request_size + (1 << 20);
  // Under /tmp: a socket file's name has little room, and the server's temporary folder
  // (TMPDIR) may be a long name, or the one of a client on the same machine.
  RemoveStaleSocketFolders("/tmp");
  std::string folder = "/tmp/appserver-corba-XXXXXX";
  if (!::mkdtemp(folder.data())) throw Exception("No folder for the ORB's socket file");
  orb_folder = folder;
  const std::string socket_file = orb_folder + "/orb";
  gate = std::make_unique<GiopGate>(limits, socket_file,
                                    [&log](const std::string& line) { log.Write(line); });
  if (settings.port >= 0) port = gate->Listen(settings.host, settings.port);
  if (settings.ssl_port >= 0) {
    const std::string failure = FrontSslContext::Check(settings.certificate_file, settings.key_file,
                                                       settings.authority_file);
    if (!failure.empty()) throw Exception("Cannot serve CORBA over SSL: " + failure);
    const GiopGateTls tls{settings.certificate_file, settings.key_file, settings.authority_file};
    ssl_port = gate->Listen(settings.host, settings.ssl_port, &tls);
  }
  return socket_file;
}

void CorbaFront::Impl::StartOrb(const CorbaFrontSettings& settings,
                                const std::string& socket_file) {
  // The ORB serves the gate alone, on the socket file. The TLS of the SSL port is the gate's,
  // so the ORB's SSL transport gets a context without files and stays idle.
  const std::string end_point = "giop:unix:" + socket_file;
  ssl_context = std::make_unique<FrontSslContext>(std::string(), std::string(), std::string());
  sslContext::singleton = ssl_context.get();
  // A message may carry the largest request plus its GIOP framing; replies of the server are
  // bounded by the same figure (a file part is far smaller).
  const std::string max_message = std::to_string(settings.max_request_size + (1 << 20));
  const std::string threads = std::to_string(settings.threads);
  const std::string call_timeout = std::to_string(settings.request_timeout.count() * 1000);
  std::vector<std::array<const char*, 2>> options = {{"endPoint", end_point.c_str()}};
  options.insert(options.end(), {{"giopMaxMsgSize", max_message.c_str()},
                                 // A pool of threads for the calls, idle connections watched
                                 // apart, so that open connections hold no thread.
                                 {"threadPerConnectionPolicy", "0"},
                                 {"maxServerThreadPoolSize", threads.c_str()},
                                 {"serverCallTimeOutPeriod", call_timeout.c_str()},
                                 // One call of a connection at a time: a client that sends
                                 // calls and does not read the replies holds one thread.
                                 {"maxInterleavedCallsPerConnection", "1"},
                                 // The socket file is the server's alone.
                                 {"unixTransportPermission", "600"},
                                 {"supportBootstrapAgent", "0"},
                                 {nullptr, nullptr}});
  char program[] = "appserver";
  char* argv[] = {program, nullptr};
  int argc = 1;
  try {
    orb = CORBA::ORB_init(argc, argv, "omniORB4",
                          reinterpret_cast<const char*(*)[2]>(options.data()));
    // The interceptors outlive an ORB: removed again before it ends.
    omniORB::getInterceptors()->serverReceiveRequest.add(RememberPeer);
    CORBA::Object_var object = orb->resolve_initial_references("omniINSPOA");
    poa = PortableServer::POA::_narrow(object);
    PortableServer::ServantBase* servants[] = {&session_provider, &data_set_provider,
                                               &transact_engine};
    for (int i = 0; i < 3; ++i) {
      PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(kObjectKeys[i]);
      poa->activate_object_with_id(id, servants[i]);
    }
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    gate->Start();
  } catch (const CORBA::Exception& e) {
    if (!CORBA::is_nil(orb)) {
      omniORB::getInterceptors()->serverReceiveRequest.remove(RememberPeer);
      DestroyOrb();
    } else if (sslContext::singleton == ssl_context.get()) {
      sslContext::singleton = nullptr;
    } else {
      // An ORB that failed its start may have deleted the context already.
      (void)ssl_context.release();
    }
    throw Exception("Cannot serve CORBA on " + end_point + ": " + e._name());
  } catch (...) {
    gate->Shutdown();
    // The ORB goes on with the context: it deletes it when it is destroyed.
    if (!CORBA::is_nil(orb)) (void)ssl_context.release();
    throw;
  }
}

CorbaFront::CorbaFront(const CorbaFrontSettings& settings, TaskDispatcher& dispatcher,
                       SessionTable& sessions, RequestLog& log)
    // The claim comes first: a second front of the process is refused before anything is made.
    : impl_(new Impl{
          {},
          FrontContext{dispatcher, sessions, log, settings.max_request_size,
                       UnknownSessions(UnknownSessionSettingsFor(settings.threads),
                                       [&log](const std::string& line) { log.Write(line); })}}) {
  try {
    impl_->host = settings.host;
    if (settings.port < 0 && settings.ssl_port < 0) throw Exception("The CORBA front has no port");
    const std::string socket_file = impl_->OpenGate(settings, log);
    impl_->StartOrb(settings, socket_file);
  } catch (...) {
    if (!impl_->orb_folder.empty()) std::filesystem::remove_all(impl_->orb_folder);
    throw;
  }
}

CorbaFront::~CorbaFront() {
  impl_->gate->Shutdown();
  try {
    // Waits for the calls in progress, then ends the ORB's threads.
    impl_->orb->shutdown(true);
    omniORB::getInterceptors()->serverReceiveRequest.remove(RememberPeer);
    impl_->DestroyOrb();
  } catch (const CORBA::Exception&) {
    // Nothing is left to stop.
  }
  std::error_code ignored;
  std::filesystem::remove_all(impl_->orb_folder, ignored);
}

int CorbaFront::Port() const {
  return impl_->port;
}

int CorbaFront::SslPort() const {
  return impl_->ssl_port;
}

std::string CorbaFront::Location(const std::string& key) const {
  if (impl_->port == 0) return {};
  return "corbaloc:iiop:1.2@" + impl_->host + ":" + std::to_string(impl_->port) + "/" + key;
}

std::string CorbaFront::SslLocation(const std::string& key) const {
  if (impl_->ssl_port == 0) return {};
  return "corbaloc:ssliop:1.2@" + impl_->host + ":" + std::to_string(impl_->ssl_port) + "/" + key;
}

}  // namespace sarnol
