// servintf.dll: the COM library of the CORBA transport. Its classes reach the application server's
// objects (idl/appserver.idl) over IIOP 1.2 through omniORB: the ORB provider (the process's ORB
// and its limits), the session provider, the data set provider and the transaction engine. The
// interfaces and their operation order are client/kernel/transports/corba/servintf.h.
//
// The ORB starts with the first call of a service, so that the limits the caller sets after
// creating the ORB provider are known when it does, and ends when the library is unloaded. A
// location text may name several server objects; a service tries them in order until one answers.
// A lost or refused connection and a call that outlives its time limit fail with E_ABORT and a
// readable text (the reason in Russian, the location and omniORB's text as the detail, and whether
// the call went unanswered before the server could act on it); a call the server refuses fails
// with E_FAIL and the server's text.
//
// Sessions: the server's reply to a login hands the library, beside the reply, the session's
// secret; every later call of any service carries it with the session number, which is all the
// COM interface keeps of the session. A call of a session whose secret the library has not been
// handed goes out without one, and the server takes it for an unknown session.
//
// SSL (orb_ssl.h): a service created while its ORB provider has SSL switched on reaches its server
// objects over SSL only, at "corbaloc:ssliop:" in place of each "corbaloc:iiop:" location, and only
// once the server's certificate was verified against the authority given (and names the host).
// A server that forwards a call elsewhere is followed at most kMaxForwards times in one call, and
// an SSL service follows it only to an SSL address of the host it reached; a forward refused fails
// the call as a lost connection before any connection is made to where it points.
//
// Every call's reply is bounded as it arrives: the ORB refuses a GIOP message, all its fragments
// together, larger than its message limit, which is set from the reply limits of the calls in
// flight; each reply is then held to its own call's limit.
//
// Calls may come from several threads at once, for one object too. Each goes out on a connection
// of its own (up to kMaxConnectionsPerServer to one server) through a reference of its own to the
// server object, on which its time limit is set; a failure's text is kept per calling thread.
#include <omniORB4/CORBA.h>
#include <omniORB4/giopEndpoint.h>
#include <omniORB4/internal/orbParameters.h>
#include <omniORB4/minorCode.h>
#include <omniORB4/omniIOR.h>
#include <omniORB4/omniInterceptors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client/kernel/transports/corba/servintf.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/system_error_text.h"
#include "client/servintf/orb_ssl.h"
#include "client/servintf/ssl_location.h"
#include "idl/appserver.hh"

namespace {

using namespace sarnol;

// The largest GIOP message the ORB takes when the caller sets no reply limit.
constexpr std::uint64_t kDefaultMaxMessage = std::uint64_t{1} << 30;
// What a reply's message holds besides the reply itself (GIOP and reply headers, the sequence's
// length): the message limit of a call is its reply limit and this.
constexpr std::uint64_t kMessageOverhead = 64 * 1024;
// Opening a connection waits at most this long.
constexpr CORBA::ULong kConnectTimeoutMs = 30000;
// The forwards one call follows.
constexpr int kMaxForwards = 8;
// The connections the ORB opens at once to one server, one per call in flight: the update's up to
// 16 concurrent requests and the session's own calls beside them. A call over it waits for one.
constexpr char kMaxConnectionsPerServer[] = "32";

constexpr char kNoConnection[] = "Нет соединения с сервером приложений.";

// What the library keeps for the process: the ORB once started and the limits of every call.
struct OrbState {
  std::mutex mutex;
  CORBA::ORB_var orb;
  std::atomic<bool> prepared{false};  // an ORB provider was initialised
  std::atomic<std::int32_t> call_timeout_ms{0};
  std::atomic<std::uint64_t> max_reply_size{0};
  // The SSL settings of the last ORB provider initialised, while it has SSL on: what the services
  // created next take (guarded by mutex).
  std::shared_ptr<const servintf::SslRequest> ssl_request;

  // The message limits and connect timeouts of the calls in flight (CallInFlight), and the
  // connect timeout last given to the ORB (guarded by calls_mutex).
  std::mutex calls_mutex;
  std::multiset<std::uint64_t> message_limits;
  std::multiset<CORBA::ULong> connect_timeouts;
  CORBA::ULong applied_connect_timeout = 0;

  // The secrets of the sessions that logins opened, by the low 32 bits of the session number;
  // the latest kMaxSecrets (guarded by mutex).
  static constexpr std::size_t kMaxSecrets = 64;
  std::map<std::int32_t, std::array<CORBA::Octet, 16>> secrets;
  std::deque<std::int32_t> secrets_order;

  void RememberSecret(const Sarnol::SessionKey& key) {
    const auto id = static_cast<std::int32_t>(key.id);
    std::array<CORBA::Octet, 16> secret{};
    std::copy(std::begin(key.secret), std::end(key.secret), secret.begin());
    std::lock_guard lock(mutex);
    if (secrets.insert_or_assign(id, secret).second) secrets_order.push_back(id);
    while (secrets_order.size() > kMaxSecrets) {
      secrets.erase(secrets_order.front());
      secrets_order.pop_front();
    }
  }
  // The key of a call of the session: its number and its secret (zeros when none is known).
  Sarnol::SessionKey Key(std::int32_t session_id) {
    Sarnol::SessionKey key{};
    key.id = session_id;
    std::lock_guard lock(mutex);
    if (const auto it = secrets.find(session_id); session_id != 0 && it != secrets.end()) {
      std::copy(it->second.begin(), it->second.end(), std::begin(key.secret));
    }
    return key;
  }

  std::shared_ptr<const servintf::SslRequest> SslRequest() {
    std::lock_guard lock(mutex);
    return ssl_request;
  }
  void SetSslRequest(std::shared_ptr<const servintf::SslRequest> request) {
    std::lock_guard lock(mutex);
    ssl_request = std::move(request);
  }
};

// Never destroyed: the library's end (EndOrb) needs it after the static objects have gone.
OrbState& State() {
  static OrbState* const state = new OrbState;
  return *state;
}

// A lost connection is not tried again by the ORB (the caller decides), except once for a
// connection that the server had closed while it was idle.
CORBA::Boolean RetryTransient(void*, CORBA::ULong retries, const CORBA::TRANSIENT& ex) {
  return retries == 0 && ex.minor() == omni::TRANSIENT_ConnectionClosed;
}

// The call under way on this thread, as the forwards it receives are checked.
struct CallScope {
  bool counting = false;  // forwards are counted (not while the location itself is read)
  bool ssl = false;       // forwards must stay on SSL to `host`
  std::string host;
  int forwards = 0;
  std::string refused;  // why a forward was refused, for the log; "" when none was
  std::string reason;   // the same for the user
};
thread_local CallScope t_call;

bool SameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Each object reference decoded during a call is a forward the server sent (the call's own
// location is read before counting starts). A forward refused keeps no address, so that the ORB
// connects nowhere and fails the call.
CORBA::Boolean CheckForward(omni::omniInterceptors::decodeIOR_T::info_T& info) {
  CallScope& call = t_call;
  if (!call.counting) return true;
  omni::giopAddressList& addresses = info.ior.getIORInfo()->addresses();
  std::string targets;
  for (const omni::giopAddress* address : addresses)
    targets += std::string(" ") + address->address();
  if (++call.forwards > kMaxForwards) {
    call.reason = "Сервер перенаправил вызов более " + std::to_string(kMaxForwards) + " раз";
    call.refused =
        "forwarded more than " + std::to_string(kMaxForwards) + " times, last to" + targets;
  } else if (call.ssl) {
    const auto on_host = [&](const omni::giopAddress* address) {
      const char* host = address->host();
      return std::string_view(address->type()) == "giop:ssl" && host && SameHost(host, call.host);
    };
    if (std::any_of(addresses.begin(), addresses.end(), on_host)) {
      // Only the SSL addresses of the host stay.
      omni::giopAddressList kept;
      for (omni::giopAddress* address : addresses) {
        if (on_host(address)) {
          kept.push_back(address);
        } else {
          delete address;
        }
      }
      addresses.clear();
      for (omni::giopAddress* address : kept) addresses.push_back(address);
      return true;
    }
    call.reason = "Сервер перенаправил вызов на адрес без SSL или на другой узел";
    call.refused = "forward from SSL host " + call.host +
                   " refused:" + (targets.empty() ? " no address" : targets);
  } else {
    return true;
  }
  for (omni::giopAddress* address : addresses) delete address;
  addresses.clear();
  return true;
}

// Gives the ORB the message limit and connect timeout of the calls in flight (CallInFlight); the
// caller holds calls_mutex and there is at least one call.
void ApplyCallLimits(OrbState& state) {
  const auto message = static_cast<CORBA::ULong>(
      std::min<std::uint64_t>(*state.message_limits.rbegin(), 0xFFFFFFFFu));
  if (omni::orbParameters::giopMaxMsgSize != message) omni::orbParameters::giopMaxMsgSize = message;
  const CORBA::ULong connect = *state.connect_timeouts.begin();
  if (state.applied_connect_timeout != connect) {
    omniORB::setClientConnectTimeout(connect);
    state.applied_connect_timeout = connect;
  }
}

// Ends the ORB: registered once it has started, so that it runs before omniORB's own static
// objects go at the end of the process, and when the library is unloaded.
void EndOrb() {
  OrbState& state = State();
  if (CORBA::is_nil(state.orb)) return;
  try {
    state.orb->destroy();
  } catch (...) {
    // Unloading goes on.
  }
  state.orb = CORBA::ORB::_nil();
}

// The ORB, started on first use with the limits known then.
CORBA::ORB_ptr Orb() {
  OrbState& state = State();
  std::lock_guard lock(state.mutex);
  if (CORBA::is_nil(state.orb)) {
    const std::uint64_t max_reply = state.max_reply_size;
    const std::uint64_t max_message =
        max_reply == 0 ? kDefaultMaxMessage
                       : std::min<std::uint64_t>(max_reply + (1 << 20), 0xFFFFFFFFu);
    const std::string max_message_text = std::to_string(max_message);
    const char* options[][2] = {{"giopMaxMsgSize", max_message_text.c_str()},
                                {"maxGIOPConnectionPerServer", kMaxConnectionsPerServer},
                                {"oneCallPerConnection", "1"},
                                // A service's object is made sure of as it is found (Find): the
                                // further references of its concurrent calls ask nothing more.
                                {"verifyObjectExistsAndType", "0"},
                                {"traceLevel", "0"},
                                {nullptr, nullptr}};
    // The SSL context goes in before the ORB starts; SSL connections are refused without it.
    servintf::InstallSslContext();
    char program[] = "servintf";
    char* argv[] = {program, nullptr};
    int argc = 1;
    state.orb = CORBA::ORB_init(argc, argv, "omniORB4", options);
    omniORB::installTransientExceptionHandler(nullptr, RetryTransient);
    omniORB::getInterceptors()->decodeIOR.add(CheckForward);
    std::atexit(EndOrb);
    // Starting, the ORB took its parameters from the options: the calls in flight need theirs.
    std::lock_guard calls(state.calls_mutex);
    state.applied_connect_timeout = 0;
    omniORB::setClientConnectTimeout(0);
    if (!state.message_limits.empty()) ApplyCallLimits(state);
  }
  return state.orb;
}

// The limits of a call that is given none of its own: the ORB provider's.
ServIntfCallLimits ProviderLimits() {
  return {State().call_timeout_ms, State().max_reply_size};
}

CORBA::ULong CallTimeout(const ServIntfCallLimits& limits) {
  return limits.timeout_ms > 0 ? static_cast<CORBA::ULong>(limits.timeout_ms) : 0;
}

// A call that must open a connection first is bounded by the connect limit, and that by the
// call's own time limit when it is shorter.
CORBA::ULong ConnectTimeout(const ServIntfCallLimits& limits) {
  const CORBA::ULong call = CallTimeout(limits);
  return call != 0 && call < kConnectTimeoutMs ? call : kConnectTimeoutMs;
}

// The ORB's message limit a call needs: its reply limit (the ORB's default without one), and no
// less than what it sends.
std::uint64_t MessageLimit(const ServIntfCallLimits& limits, std::uint64_t request_size) {
  const std::uint64_t reply = limits.max_reply_size;
  return std::max(reply == 0 ? kDefaultMaxMessage : reply + kMessageOverhead,
                  request_size + kMessageOverhead);
}

// A call from its start to its end. The ORB's message limit and connect timeout are the
// process's, not a call's, and are changed only when the calls in flight need other ones.
// The message limit is the largest that one of them needs, so that no reply is refused for
// another call's smaller limit (each is then held to its own, CheckReplySize). The connect
// timeout, which bounds the whole of a call that opens a connection, is the smallest, so that
// every call ends within its own time limit; a call with a longer one that opens a connection
// meanwhile is bounded by that too (the calls of one update all have the same limits).
class CallInFlight {
 public:
  CallInFlight(std::uint64_t message_limit, CORBA::ULong connect_timeout)
      : message_limit_(message_limit), connect_timeout_(connect_timeout) {
    OrbState& state = State();
    std::lock_guard lock(state.calls_mutex);
    state.message_limits.insert(message_limit_);
    state.connect_timeouts.insert(connect_timeout_);
    Apply(state);
  }
  ~CallInFlight() {
    OrbState& state = State();
    std::lock_guard lock(state.calls_mutex);
    state.message_limits.erase(state.message_limits.find(message_limit_));
    state.connect_timeouts.erase(state.connect_timeouts.find(connect_timeout_));
    if (!state.message_limits.empty()) Apply(state);
  }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;

 private:
  static void Apply(OrbState& state) { ApplyCallLimits(state); }

  const std::uint64_t message_limit_;
  const CORBA::ULong connect_timeout_;
};

char* NewText(std::string_view text) {
  auto* out = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

HRESULT TextOut(std::string_view text, char** out) {
  if (!out) return E_POINTER;
  *out = NewText(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT BytesOut(const CORBA::Octet* bytes, CORBA::ULong size, std::uint32_t* out_size,
                 std::uint8_t** out) {
  *out = static_cast<std::uint8_t*>(CoTaskMemAlloc(size));
  if (!*out) return E_OUTOFMEMORY;
  if (size != 0) std::memcpy(*out, bytes, size);
  *out_size = size;
  return S_OK;
}

ComValue IntValue(std::int32_t value) {
  ComValue v;
  v.kind = ComValue::kInt32;
  v.int_value = value;
  return v;
}

ComValue TextValue(const char* text) {
  ComValue v;
  v.kind = ComValue::kText;
  v.text = NewText(text ? text : "");
  if (!v.text) throw std::bad_alloc();
  return v;
}

ComValue ArrayValue(std::uint32_t count) {
  ComValue v;
  v.kind = ComValue::kArray;
  v.items = static_cast<ComValue*>(CoTaskMemAlloc(sizeof(ComValue) * count));
  if (!v.items) throw std::bad_alloc();
  for (std::uint32_t i = 0; i < count; ++i) new (&v.items[i]) ComValue();
  v.count = count;
  return v;
}

// Base of the library's objects: counting, the error text of the last failure of each calling
// thread, and the query for the interfaces the object lists.
class ObjectBase : public ServIntfErrorText {
 public:
  virtual ~ObjectBase() = default;

  HRESULT GetErrorText(char** text) override { return TextOut(ThreadFailure().text, text); }
  HRESULT GetErrorDetail(char** text) override { return TextOut(ThreadFailure().detail, text); }
  HRESULT GetNoReply(std::int16_t* no_reply) override {
    if (!no_reply) return E_POINTER;
    *no_reply = ThreadFailure().no_reply ? -1 : 0;
    return S_OK;
  }

 protected:
  HRESULT Fail(HRESULT status, std::string text, std::string detail = {}, bool no_reply = false) {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(failures_mutex_);
    std::erase_if(failures_, [self](const Failure& f) { return f.thread == self; });
    failures_.push_back({self, std::move(text), std::move(detail), no_reply});
    // Threads that ended after a failure leave theirs: the oldest go.
    if (failures_.size() > kMaxFailures) failures_.erase(failures_.begin());
    return status;
  }
  HRESULT Succeed() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(failures_mutex_);
    std::erase_if(failures_, [self](const Failure& f) { return f.thread == self; });
    return S_OK;
  }

  std::atomic<std::uint32_t> refs_{0};

 private:
  struct Failure {
    std::thread::id thread;
    std::string text;
    std::string detail;
    bool no_reply = false;
  };
  static constexpr std::size_t kMaxFailures = 64;

  // The calling thread's last failure (a copy), or none.
  Failure ThreadFailure() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(failures_mutex_);
    for (const Failure& f : failures_) {
      if (f.thread == self) return f;
    }
    return {};
  }

  std::mutex failures_mutex_;
  std::vector<Failure> failures_;  // oldest first, one per thread
};

#define SERVINTF_COUNTING               \
  std::uint32_t AddRef() override {     \
    return ++refs_;                     \
  }                                     \
  std::uint32_t Release() override {    \
    const std::uint32_t left = --refs_; \
    if (left == 0) delete this;         \
    return left;                        \
  }

// --- The ORB provider ----------------------------------------------------------------------

class ORBProvider final : public IORBProvider, public IORBSSLSettings, public ObjectBase {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IUnknown::kIID || iid == IORBProvider::kIID) {
      *out = static_cast<IORBProvider*>(this);
    } else if (iid == IORBSSLSettings::kIID) {
      *out = static_cast<IORBSSLSettings*>(this);
    } else if (iid == ServIntfErrorText::kIID) {
      *out = static_cast<ServIntfErrorText*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  SERVINTF_COUNTING

  HRESULT GetVersion(std::int32_t* version) override {
    if (!version) return E_POINTER;
    *version = 1;
    return Succeed();
  }
  HRESULT Initialize(std::int32_t version) override {
    if (version != 1) {
      return Fail(E_INVALIDARG, "Неизвестная версия интерфейса ORB: " + std::to_string(version));
    }
    State().prepared = true;
    State().SetSslRequest(nullptr);
    return Succeed();
  }
  HRESULT GetCallTimeout(std::int32_t* milliseconds) override {
    if (!milliseconds) return E_POINTER;
    *milliseconds = State().call_timeout_ms;
    return Succeed();
  }
  HRESULT SetCallTimeout(std::int32_t milliseconds) override {
    if (milliseconds < 0) return Fail(E_INVALIDARG, "Отрицательное время ожидания вызова");
    State().call_timeout_ms = milliseconds;
    return Succeed();
  }
  HRESULT GetMaxReplySize(std::uint64_t* bytes) override {
    if (!bytes) return E_POINTER;
    *bytes = State().max_reply_size;
    return Succeed();
  }
  HRESULT SetMaxReplySize(std::uint64_t bytes) override {
    State().max_reply_size = bytes;
    return Succeed();
  }

  HRESULT GetUseSSL(std::int16_t* use) override {
    if (!use) return E_POINTER;
    *use = State().SslRequest() ? -1 : 0;
    return Succeed();
  }
  // SSL on starts with no files; the four texts follow. The services created from now on use
  // them; those created before keep what they had.
  HRESULT SetUseSSL(std::int16_t use) override {
    if (use == 0) {
      State().SetSslRequest(nullptr);
    } else if (!State().SslRequest()) {
      State().SetSslRequest(std::make_shared<const servintf::SslRequest>());
    }
    return Succeed();
  }
  HRESULT SetCertificateFile(const char* file) override {
    return ChangeSsl([&](servintf::SslRequest& r) { r.certificate_file = file ? file : ""; });
  }
  HRESULT SetKeyFile(const char* file) override {
    return ChangeSsl([&](servintf::SslRequest& r) { r.key_file = file ? file : ""; });
  }
  HRESULT SetKeyPassword(const char* password) override {
    return ChangeSsl(
        [&](servintf::SslRequest& r) { r.key_password.Assign(password ? password : ""); });
  }
  HRESULT SetAuthorityFile(const char* file) override {
    return ChangeSsl([&](servintf::SslRequest& r) { r.authority_file = file ? file : ""; });
  }

 private:
  // The settings are replaced, never changed in place: a service holds the ones it was made with.
  template <class Change>
  HRESULT ChangeSsl(Change change) {
    const auto current = State().SslRequest();
    if (!current) return Fail(E_UNEXPECTED, "SSL не включён: сначала SetUseSSL(true)");
    auto next = std::make_shared<servintf::SslRequest>(*current);
    change(*next);
    State().SetSslRequest(std::move(next));
    return Succeed();
  }
};

// --- The services --------------------------------------------------------------------------

// A service: the location and session number, the two flags, and the server object of type
// Stub found at the location. I is the service's interface. Its calls may run on several threads
// at once: each borrows a reference of its own to the server object (Lease).
template <class I, class Stub>
class Service : public I, public ObjectBase {
 public:
  using StubVar = typename Stub::_var_type;

  Service() : ssl_(State().SslRequest()) {}

  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IUnknown::kIID || iid == IService::kIID || iid == I::kIID) {
      *out = static_cast<I*>(this);
    } else if (iid == ServIntfErrorText::kIID) {
      *out = static_cast<ServIntfErrorText*>(this);
    } else if (void* other = OtherInterface(iid)) {
      *out = other;
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  SERVINTF_COUNTING

  HRESULT GetLocation(char** location) override {
    std::lock_guard lock(objects_mutex_);
    return TextOut(location_, location);
  }
  HRESULT SetLocation(const char* location) override {
    std::lock_guard lock(objects_mutex_);
    location_ = location ? location : "";
    LetGoLocked();
    return Succeed();
  }
  HRESULT GetSessionID(std::int32_t* session_id) override {
    if (!session_id) return E_POINTER;
    *session_id = session_id_;
    return Succeed();
  }
  HRESULT SetSessionID(std::int32_t session_id) override {
    session_id_ = session_id;
    return Succeed();
  }
  HRESULT GetAutoConnect(std::int16_t* on) override {
    if (!on) return E_POINTER;
    *on = auto_connect_ ? -1 : 0;
    return Succeed();
  }
  HRESULT SetAutoConnect(std::int16_t on) override {
    auto_connect_ = on != 0;
    return Succeed();
  }
  HRESULT GetKeepConnection(std::int16_t* on) override {
    if (!on) return E_POINTER;
    *on = keep_connection_ ? -1 : 0;
    return Succeed();
  }
  HRESULT SetKeepConnection(std::int16_t on) override {
    keep_connection_ = on != 0;
    return Succeed();
  }

 protected:
  virtual void* OtherInterface(const GUID&) { return nullptr; }

  // Runs call(server object) under the call's limits and turns its failures into statuses.
  // request_size: the bytes the call sends, which its message limit must let through.
  template <class Call>
  HRESULT Invoke(Call call, std::uint64_t request_size = 0,
                 const ServIntfCallLimits& limits = ProviderLimits()) {
    ++calls_;
    servintf::TakeCertificateFailure();  // a reason left from an earlier call is not this one's
    t_call = CallScope{};
    t_call.ssl = ssl_ != nullptr;
    const ScopeExit end_scope([] { t_call.counting = false; });
    const CallInFlight in_flight(MessageLimit(limits, request_size), ConnectTimeout(limits));
    Lease server(*this);
    try {
      const HRESULT found = Borrow(server, limits);
      if (Failed(found)) return found;
      omniORB::setClientCallTimeout(server.object.in(), CallTimeout(limits));
      // A connection lost since is made again within the call, to the same host.
      if (ssl_) servintf::ExpectServerHost(server.host);
      t_call.host = server.host;
      t_call.counting = true;
      call(server.object.in());
      return Succeed();
    } catch (const Sarnol::ServerError& e) {
      return Fail(E_FAIL, e.message.in());
    } catch (const CORBA::SystemException& e) {
      if (!t_call.refused.empty()) {
        if (!keep_connection_) server.LetGo();
        return FailForward(Location(), e);
      }
      if (IsTooLarge(e)) {
        if (!keep_connection_) server.LetGo();
        return FailTooLarge(e, limits);
      }
      if (IsConnectionFailure(e)) {
        if (!keep_connection_) server.LetGo();
        return FailConnection(e, Location() + ": " + Describe(e), CertificateFailure());
      }
      // The server turns a call away when it has no room for it (among them the calls of an
      // address with too many calls of unknown sessions waiting): the user reads why.
      if (CORBA::NO_RESOURCES::_downcast(const_cast<CORBA::SystemException*>(&e))) {
        return Fail(E_FAIL,
                    "Сервер приложений перегружен и не принял вызов; повторите попытку позже.",
                    Location() + ": " + Describe(e));
      }
      return Fail(E_FAIL, "Ошибка вызова сервера приложений: " + Describe(e));
    } catch (const CORBA::Exception& e) {
      return Fail(E_FAIL, std::string("Ошибка вызова сервера приложений: ") + e._name());
    } catch (const std::bad_alloc&) {
      return Fail(E_OUTOFMEMORY, "Недостаточно памяти");
    } catch (const std::exception& e) {
      return Fail(E_FAIL, e.what());
    }
  }

  // Raises nothing: a reply longer than the call's limit fails the call.
  HRESULT CheckReplySize(std::uint64_t size, const ServIntfCallLimits& limits) {
    const std::uint64_t limit = limits.max_reply_size;
    if (limit != 0 && size > limit) {
      return Fail(E_FAIL, "Ответ сервера больше допустимого: " + std::to_string(size) +
                              " байт при пределе " + std::to_string(limit));
    }
    return S_OK;
  }

  std::atomic<std::int32_t> session_id_{0};
  std::atomic<std::int32_t> calls_{0};

 private:
  // A reference to the server object for one call, on which that call's time limit is set; given
  // back for later calls when the call ends, unless the object was let go meanwhile.
  class Lease {
   public:
    explicit Lease(Service& service) : service_(service) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (!CORBA::is_nil(object)) service_.GiveBack(*this);
    }
    // The server object is let go for every call: the next one finds it at the location again.
    void LetGo() {
      service_.LetGo(generation);
      object = Stub::_nil();
    }

    StubVar object;
    std::string host;              // the host the server object was found at
    std::uint64_t generation = 0;  // of the server object it refers to

   private:
    Service& service_;
  };

  std::string Location() {
    std::lock_guard lock(objects_mutex_);
    return location_;
  }

  // Lends the call a reference to the server object, finding that first when there is none.
  HRESULT Borrow(Lease& lease, const ServIntfCallLimits& limits) {
    {
      std::lock_guard lock(objects_mutex_);
      if (!CORBA::is_nil(object_)) return LendLocked(lease);
    }
    if (!auto_connect_) {
      return Fail(E_ABORT, std::string(kNoConnection) + "\r\rСлужба не подключена.");
    }
    StubVar found;
    std::string host;
    const HRESULT status = Find(found, host, limits);
    if (Failed(status)) return status;
    std::lock_guard lock(objects_mutex_);
    // Calls that found it at the same time keep the first one's.
    if (CORBA::is_nil(object_)) {
      object_ = found._retn();
      host_ = std::move(host);
      ++generation_;
      // The reference found is the first one lent: calls one after another all use it.
      spare_.push_back(Stub::_duplicate(object_.in()));
    }
    return LendLocked(lease);
  }

  // A spare reference, or a new one to the same object: made from its reference text, which
  // reaches no server (and is no forward to check); the ORB makes sure of the object again at its
  // first call.
  HRESULT LendLocked(Lease& lease) {
    if (!spare_.empty()) {
      lease.object = spare_.back()._retn();
      spare_.pop_back();
    } else {
      CORBA::ORB_ptr orb = Orb();
      const CORBA::String_var text = orb->object_to_string(object_.in());
      const CORBA::Object_var copy = orb->string_to_object(text.in());
      lease.object = Stub::_unchecked_narrow(copy.in());
    }
    lease.host = host_;
    lease.generation = generation_;
    return S_OK;
  }

  void GiveBack(Lease& lease) {
    std::lock_guard lock(objects_mutex_);
    if (lease.generation == generation_ && !CORBA::is_nil(object_)) {
      spare_.push_back(lease.object._retn());
    }
  }

  void LetGo(std::uint64_t generation) {
    std::lock_guard lock(objects_mutex_);
    if (generation == generation_) LetGoLocked();
  }
  void LetGoLocked() {
    object_ = Stub::_nil();
    spare_.clear();
    ++generation_;
  }

  // A reply refused while it arrived, as one that came whole is (CheckReplySize).
  HRESULT FailTooLarge(const CORBA::SystemException& e, const ServIntfCallLimits& limits) {
    const std::uint64_t limit = limits.max_reply_size;
    return Fail(E_FAIL,
                "Ответ сервера больше допустимого: более " +
                    std::to_string(limit == 0 ? kDefaultMaxMessage : limit) + " байт",
                Location() + ": " + Describe(e));
  }

  // A reply, or a sequence it declares, larger than the call's message limit.
  static bool IsTooLarge(const CORBA::SystemException& e) {
    return CORBA::MARSHAL::_downcast(const_cast<CORBA::SystemException*>(&e)) &&
           (e.minor() == omni::MARSHAL_MessageSizeExceedLimitOnClient ||
            e.minor() == omni::MARSHAL_MessageSizeExceedLimit ||
            e.minor() == omni::MARSHAL_SequenceIsTooLong);
  }

  // A forward refused (CheckForward): a lost connection, the reason for the user, the
  // addresses and the ORB's text for the log.
  HRESULT FailForward(const std::string& location, const CORBA::SystemException& e) {
    const std::string reason = std::exchange(t_call.reason, std::string());
    const std::string refused = std::exchange(t_call.refused, std::string());
    return Fail(E_ABORT, std::string(kNoConnection) + "\r\r" + reason + ".",
                location + ": " + refused + " (" + Describe(e) + ")");
  }

  // The user's text of a lost connection: its reason when it is a common one, else the ORB's own
  // text, which otherwise goes to the log detail.
  HRESULT FailConnection(const CORBA::SystemException& e, std::string detail,
                         const std::string& certificate_failure) {
    const std::string reason = SystemFailureText(FailureKind(e));
    if (reason.empty()) {
      return Fail(E_ABORT, std::string(kNoConnection) + "\r\r" + detail + certificate_failure);
    }
    return Fail(E_ABORT, std::string(kNoConnection) + "\r\r" + reason + certificate_failure,
                std::move(detail), IsNoReply(e));
  }

  static SystemFailure FailureKind(const CORBA::SystemException& e) {
    auto* any = const_cast<CORBA::SystemException*>(&e);
    if (CORBA::TIMEOUT::_downcast(any)) return SystemFailure::kTimedOut;
    if (CORBA::TRANSIENT::_downcast(any)) {
      switch (e.minor()) {
        case omni::TRANSIENT_ConnectFailed:
          return SystemFailure::kConnectionRefused;
        case omni::TRANSIENT_CallTimedout:
          return SystemFailure::kTimedOut;
        default:
          return SystemFailure::kConnectionReset;
      }
    }
    if (CORBA::COMM_FAILURE::_downcast(any)) return SystemFailure::kConnectionReset;
    return SystemFailure::kOther;
  }

  // A call the server cannot have acted on: the ORB tells it did not complete, and no time
  // limit ran out.
  static bool IsNoReply(const CORBA::SystemException& e) {
    const SystemFailure kind = FailureKind(e);
    return e.completed() == CORBA::COMPLETED_NO &&
           (kind == SystemFailure::kConnectionRefused || kind == SystemFailure::kConnectionReset);
  }

  static bool IsConnectionFailure(const CORBA::SystemException& e) {
    auto* any = const_cast<CORBA::SystemException*>(&e);
    return CORBA::TRANSIENT::_downcast(any) || CORBA::COMM_FAILURE::_downcast(any) ||
           CORBA::TIMEOUT::_downcast(any) || CORBA::OBJECT_NOT_EXIST::_downcast(any);
  }

  // Why the server's certificate was refused, as a line of its own; "" when it was not.
  static std::string CertificateFailure() {
    const std::string failure = servintf::TakeCertificateFailure();
    return failure.empty() ? failure : "\rСертификат сервера не принят: " + failure;
  }

  static std::string Describe(const CORBA::SystemException& e) {
    const char* minor = e.NP_minorString();
    return std::string(e._name()) + (minor ? std::string(" ") + minor : std::string());
  }
  // The first server object of the location text that answers, and the host it was found at.
  HRESULT Find(StubVar& found, std::string& found_host, const ServIntfCallLimits& limits) {
    if (!State().prepared) {
      return Fail(E_UNEXPECTED, "ORB не инициализирован: сначала нужен ORBProvider.Initialize(1)");
    }
    CORBA::ORB_ptr orb = Orb();
    if (ssl_) {
      const std::string refused = servintf::UseSslSettings(*ssl_);
      if (!refused.empty()) return Fail(E_FAIL, "SSL-соединение невозможно: " + refused);
    }
    std::string failures;
    std::string reason;  // the user's text of the last failure, when it has one
    bool no_reply = true;
    const std::string location = Location();
    std::string_view rest = location;
    while (true) {
      const std::size_t semicolon = rest.find(';');
      std::string piece(rest.substr(0, semicolon));
      std::string host;
      if (ssl_ && !piece.empty()) {
        if (auto secure = servintf::SslLocation(piece, host)) {
          piece = std::move(*secure);
          servintf::ExpectServerHost(host);
        } else {
          failures += "\r" + piece + ": адрес не годится для SSL (нужен corbaloc:iiop или " +
                      "corbaloc:ssliop с одним адресом)";
          piece.clear();
        }
      }
      if (!piece.empty()) {
        try {
          t_call.counting = false;
          CORBA::Object_var object = orb->string_to_object(piece.c_str());
          omniORB::setClientCallTimeout(object.in(), CallTimeout(limits));
          t_call.host = host;
          t_call.forwards = 0;
          t_call.counting = true;
          StubVar narrowed = Stub::_narrow(object.in());
          t_call.counting = false;
          if (!CORBA::is_nil(narrowed)) {
            found = narrowed._retn();
            found_host = host;
            return S_OK;
          }
          failures += "\r" + piece + ": другой объект";
        } catch (const CORBA::SystemException& e) {
          t_call.counting = false;
          if (!t_call.refused.empty()) return FailForward(piece, e);
          const std::string certificate_failure = CertificateFailure();
          failures += "\r" + piece + ": " + Describe(e) + certificate_failure;
          reason = SystemFailureText(FailureKind(e));
          if (!reason.empty()) reason += certificate_failure;
          no_reply = no_reply && IsNoReply(e);
        }
      }
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
    if (failures.empty())
      return Fail(E_ABORT, std::string(kNoConnection) + "\r\rАдрес сервера не задан.");
    if (reason.empty()) return Fail(E_ABORT, std::string(kNoConnection) + "\r" + failures);
    // The reason of the last location tried; every location's own text goes to the log.
    return Fail(E_ABORT, std::string(kNoConnection) + "\r\r" + reason, failures.substr(1),
                no_reply);
  }

  const std::shared_ptr<const servintf::SslRequest> ssl_;  // null: plain IIOP
  std::atomic<bool> auto_connect_{false};
  std::atomic<bool> keep_connection_{true};
  // The location, the server object found there (nil until found, and after it was let go),
  // the host it was found at, the number of that finding, and the references to it no call uses.
  std::mutex objects_mutex_;
  std::string location_;
  StubVar object_;
  std::string host_;
  std::uint64_t generation_ = 0;
  std::vector<StubVar> spare_;
};

class SessionProvider final : public Service<ISessionProvider, Sarnol::SessionProvider> {
 public:
  HRESULT Touch(std::int16_t* open) override {
    if (!open) return E_POINTER;
    bool known = false;
    const std::int32_t session_id = session_id_;
    const HRESULT status = Invoke([&](Sarnol::SessionProvider_ptr server) {
      known = server->Touch(State().Key(session_id));
    });
    if (Succeeded(status)) {
      *open = known ? -1 : 0;
      confirmed_ = known ? session_id : 0;
    }
    return status;
  }
  HRESULT GetConfirmedSessionID(std::int32_t* session_id) override {
    if (!session_id) return E_POINTER;
    *session_id = confirmed_;
    return Succeed();
  }

 private:
  std::atomic<std::int32_t> confirmed_{0};
};

class DataSetProvider final : public Service<IDataSetProvider, Sarnol::DataSetProvider> {
 public:
  HRESULT GetCallCount(std::int32_t* count) override {
    if (!count) return E_POINTER;
    *count = calls_;
    return Succeed();
  }
  HRESULT GetMetadata(const char* provider_name, ComValue* metadata) override {
    if (!provider_name || !metadata) return E_POINTER;
    {
      std::lock_guard lock(last_provider_mutex_);
      last_provider_ = provider_name;
    }
    Sarnol::Metadata_var reply;
    const HRESULT status = Invoke([&](Sarnol::DataSetProvider_ptr server) {
      reply = server->GetMetadata(State().Key(session_id_), provider_name);
    });
    if (Failed(status)) return status;
    try {
      ComValue out = ArrayValue(3);
      const Sarnol::FieldDefs* lists[] = {&reply->fields, &reply->header, &reply->params};
      for (std::uint32_t i = 0; i < 3; ++i) out.items[i] = Columns(*lists[i]);
      *metadata = out;
    } catch (const std::bad_alloc&) {
      return Fail(E_OUTOFMEMORY, "Недостаточно памяти");
    }
    return Succeed();
  }
  HRESULT GetLastProviderName(char** name) override {
    std::lock_guard lock(last_provider_mutex_);
    return TextOut(last_provider_, name);
  }

 private:
  static ComValue Longs(const Sarnol::LongList& list) {
    ComValue v = ArrayValue(list.length());
    for (CORBA::ULong i = 0; i < list.length(); ++i) v.items[i] = IntValue(list[i]);
    return v;
  }
  static ComValue Columns(const Sarnol::FieldDefs& defs) {
    ComValue v = ArrayValue(4);
    v.items[0] = Longs(defs.dataTypes);
    v.items[1] = ArrayValue(defs.names.length());
    for (CORBA::ULong i = 0; i < defs.names.length(); ++i) {
      v.items[1].items[i] = TextValue(defs.names[i].in());
    }
    v.items[2] = Longs(defs.lengths);
    v.items[3] = Longs(defs.scales);
    return v;
  }

  std::mutex last_provider_mutex_;
  std::string last_provider_;
};

class TransactEngine final : public Service<ITransactEngine, Sarnol::TransactEngine>,
                             public ITransactEngineEx,
                             public TransactEngineCalls {
 public:
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    return Service::QueryInterface(iid, out);
  }
  std::uint32_t AddRef() override { return Service::AddRef(); }
  std::uint32_t Release() override { return Service::Release(); }

  HRESULT GetCallCount(std::int32_t* count) override {
    if (!count) return E_POINTER;
    *count = calls_;
    return Succeed();
  }
  HRESULT StartJob(const char* task, std::int32_t* job_id) override {
    if (!task || !job_id) return E_POINTER;
    CORBA::Long id = 0;
    const HRESULT status = Invoke(
        [&](Sarnol::TransactEngine_ptr server) {
          id = server->StartJob(State().Key(session_id_), task);
        },
        std::strlen(task));
    if (Succeeded(status)) *job_id = last_job_ = id;
    return status;
  }
  HRESULT GetLastJobID(std::int32_t* job_id) override {
    if (!job_id) return E_POINTER;
    *job_id = last_job_;
    return Succeed();
  }
  HRESULT GetJobStatus(std::int32_t job_id, ComValue* status) override {
    if (!status) return E_POINTER;
    Sarnol::JobStatus_var reply;
    const HRESULT result = Invoke([&](Sarnol::TransactEngine_ptr server) {
      reply = server->GetJobStatus(State().Key(session_id_), job_id);
    });
    if (Failed(result)) return result;
    try {
      ComValue out = ArrayValue(6);
      out.items[0] = IntValue(reply->globalWorkAmount);
      out.items[1] = IntValue(reply->globalCompletionStatus);
      out.items[2] = TextValue(reply->globalTaskName.in());
      out.items[3] = IntValue(reply->localWorkAmount);
      out.items[4] = IntValue(reply->localCompletionStatus);
      out.items[5] = TextValue(reply->localTaskName.in());
      *status = out;
    } catch (const std::bad_alloc&) {
      return Fail(E_OUTOFMEMORY, "Недостаточно памяти");
    }
    return Succeed();
  }
  HRESULT CancelJob(std::int32_t job_id, std::int16_t* cancelled) override {
    if (!cancelled) return E_POINTER;
    bool done = false;
    const HRESULT status = Invoke([&](Sarnol::TransactEngine_ptr server) {
      done = server->CancelJob(State().Key(session_id_), job_id);
    });
    if (Succeeded(status)) *cancelled = done ? -1 : 0;
    return status;
  }

  HRESULT ProcessRequest(std::uint32_t size, const std::uint8_t* request, std::uint32_t* reply_size,
                         std::uint8_t** reply) override {
    const ServIntfCallLimits limits = ProviderLimits();
    return ProcessRequest(&limits, size, request, reply_size, reply);
  }
  HRESULT FetchJob(std::int32_t job_id, std::uint32_t* result_size,
                   std::uint8_t** result) override {
    const ServIntfCallLimits limits = ProviderLimits();
    return FetchJob(&limits, job_id, result_size, result);
  }

  HRESULT ProcessRequest(const ServIntfCallLimits* limits, std::uint32_t size,
                         const std::uint8_t* request, std::uint32_t* reply_size,
                         std::uint8_t** reply) override {
    if (!limits || (!request && size != 0) || !reply_size || !reply) return E_POINTER;
    *reply = nullptr;
    *reply_size = 0;
    // The request's bytes are lent to the sequence, not copied.
    const Sarnol::Octets bytes(size, size, const_cast<CORBA::Octet*>(request), false);
    Sarnol::Octets_var answer;
    const HRESULT status = Invoke(
        [&](Sarnol::TransactEngine_ptr server) {
          Sarnol::SessionKey opened{};
          answer = server->ProcessRequest(State().Key(session_id_), bytes, opened);
          if (opened.id != 0) State().RememberSecret(opened);
        },
        size, *limits);
    return Deliver(status, answer, reply_size, reply, *limits);
  }
  HRESULT FetchJob(const ServIntfCallLimits* limits, std::int32_t job_id,
                   std::uint32_t* result_size, std::uint8_t** result) override {
    if (!limits || !result_size || !result) return E_POINTER;
    *result = nullptr;
    *result_size = 0;
    Sarnol::Octets_var answer;
    const HRESULT status = Invoke(
        [&](Sarnol::TransactEngine_ptr server) {
          answer = server->FetchJob(State().Key(session_id_), job_id);
        },
        0, *limits);
    return Deliver(status, answer, result_size, result, *limits);
  }

 private:
  void* OtherInterface(const GUID& iid) override {
    if (iid == ITransactEngineEx::kIID) return static_cast<ITransactEngineEx*>(this);
    if (iid == TransactEngineCalls::kIID) return static_cast<TransactEngineCalls*>(this);
    return nullptr;
  }

  HRESULT Deliver(HRESULT status, Sarnol::Octets_var& answer, std::uint32_t* size,
                  std::uint8_t** bytes, const ServIntfCallLimits& limits) {
    if (Failed(status)) return status;
    const HRESULT fits = CheckReplySize(answer->length(), limits);
    if (Failed(fits)) return fits;
    if (Failed(BytesOut(answer->get_buffer(), answer->length(), size, bytes))) {
      return Fail(E_OUTOFMEMORY, "Недостаточно памяти");
    }
    return Succeed();
  }

  std::atomic<std::int32_t> last_job_{0};
};

}  // namespace

SERVINTF_EXPORTS(ORBProvider, SessionProvider, DataSetProvider, TransactEngine)
