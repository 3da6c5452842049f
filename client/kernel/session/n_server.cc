#include "client/kernel/session/n_server.h"

#include <algorithm>
#include <map>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/config/connection_file.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

// The transports linked into the program, each entered by its own library as it loads; the
// session knows them only by their mode names.
std::map<std::string, TTransportFactory>& DefaultTransports() {
  static std::map<std::string, TTransportFactory> transports;
  return transports;
}

std::map<std::string, TTransportFactory>& Transports() {
  static std::map<std::string, TTransportFactory> transports;
  return transports;
}

// A value of section SERVER: from the parameter object when there is one, else from the
// connection file.
std::string ServerParam(const TIniFile* ini, const std::string& name) {
  return ini ? ini->ReadString("SERVER", name, "") : GetClientIniParam(name);
}

// Absent or empty means true; otherwise only "TRUE" in any case.
bool FlagValue(const std::string& text) {
  return text.empty() || UpperCase(text) == "TRUE";
}

// A count of seconds or megabytes: a non-negative integer, otherwise the default.
std::int64_t CountValue(const std::string& text, std::int64_t default_value) {
  long long value = 0;
  return TryStrToInt64(Trim(text), value) && value >= 0 ? value : default_value;
}

TNServer* g_nserver = new TNServer;

// Holds the interactive lock of a session for a scope.
class InteractiveLock {
 public:
  explicit InteractiveLock(TNServer& server) : server_(server) { server_.DisableInteractive(); }
  ~InteractiveLock() { server_.EnableInteractive(); }
  InteractiveLock(const InteractiveLock&) = delete;
  InteractiveLock& operator=(const InteractiveLock&) = delete;

 private:
  TNServer& server_;
};

}  // namespace

void RegisterTransport(const std::string& mode, TTransportFactory factory) {
  if (factory) {
    Transports()[mode] = std::move(factory);
  } else {
    Transports().erase(mode);
  }
}

bool RegisterBuiltInTransport(const std::string& mode, TTransportFactory factory) {
  DefaultTransports()[mode] = factory;
  RegisterTransport(mode, std::move(factory));
  return true;
}

void RegisterDefaultTransports() {
  for (auto& [mode, factory] : DefaultTransports()) RegisterTransport(mode, std::move(factory));
}

TNServer::TNServer() = default;

TNServer::~TNServer() {
  try {
    Done();
  } catch (...) {
    // Nothing can be reported from here; Close(false) has already logged a failed logout.
  }
}

std::string TNServer::GetServerMode(const TIniFile* ini) {
  return UpperCase(ServerParam(ini, "ServerMode"));
}

void TNServer::Init(ComPtr<IServIntf> intf) {
  Done();
  intf_ = std::move(intf);
  limits_ = task_limits_;
  if (intf_) intf_->SetRequestLimits(limits_);
}

void TNServer::Init(const TIniFile* ini) {
  const std::string mode = UpperCase(GetServerMode(ini)) == "HTTP" ? "HTTP" : "CORBA";
  const auto found = Transports().find(mode);
  if (found == Transports().end()) {
    throw Exception("Server mode \"" + mode + "\": this transport is not available");
  }
  constexpr std::int64_t kMaxSeconds = INT32_MAX;
  constexpr std::int64_t kMaxMegabytes = std::int64_t{1} << 40;
  task_limits_.idle_timeout_sec = static_cast<std::int32_t>(
      std::min(CountValue(ServerParam(ini, "TaskTimeout"), 0), kMaxSeconds));
  task_limits_.max_reply_size =
      static_cast<std::uint64_t>(std::min(
          CountValue(ServerParam(ini, "MaxReplySize"), kDefaultMaxReplySizeMB), kMaxMegabytes))
      << 20;
  update_timeout_sec_ = static_cast<std::int32_t>(std::min(
      CountValue(ServerParam(ini, "UpdateTimeout"), kDefaultUpdateTimeoutSec), kMaxSeconds));
  Init(found->second(ini));
  interactive_ = FlagValue(ServerParam(ini, "Interactive"));
  server_compression_ = FlagValue(ServerParam(ini, "ServerCompression"));
  client_compression_ = FlagValue(ServerParam(ini, "ClientCompression"));
}

void TNServer::Done() {
  Close(false);
  intf_.Reset();
}

void TNServer::CheckInit() const {
  if (!Initialized()) throw Exception("Server connection is not initialized");
}

void TNServer::CheckActive() const {
  if (!active_) throw Exception("Server connection not active");
}

void TNServer::CheckInactive() const {
  if (active_) throw Exception("Server connection already active");
}

std::string TNServer::ConnectionMode() const {
  return intf_ ? intf_->GetConnectionMode() : std::string();
}

TRequestLimits TNServer::UpdateLimits(std::uint64_t max_reply_size) const {
  TRequestLimits limits = task_limits_;
  limits.idle_timeout_sec = update_timeout_sec_;
  if (max_reply_size != 0 &&
      (limits.max_reply_size == 0 || max_reply_size < limits.max_reply_size)) {
    limits.max_reply_size = max_reply_size;
  }
  return limits;
}

void TNServer::SetRequestLimits(const TRequestLimits& limits) {
  limits_ = limits;
  if (intf_) intf_->SetRequestLimits(limits_);
}

TRequestLimitScope::TRequestLimitScope(const TRequestLimits& limits) {
  if (TNServer* server = NServer()) {
    saved_ = server->RequestLimits();
    server->SetRequestLimits(limits);
  }
}

TRequestLimitScope::~TRequestLimitScope() {
  if (saved_) {
    if (TNServer* server = NServer()) server->SetRequestLimits(*saved_);
  }
}

void TNServer::ProcessJob(const std::string& task, std::string& data) {
  data.clear();
  CheckInit();
  intf_->ProcessJob(task, client_compression_, data);
}

std::int32_t TNServer::StartJob(const std::string& task) {
  CheckInit();
  return intf_->StartJob(task);
}

bool TNServer::CancelJob(std::int32_t job_id) {
  CheckInit();
  return intf_->CancelJob(job_id) != 0;
}

void TNServer::FetchJob(std::int32_t job_id, std::string& data) {
  data.clear();
  CheckInit();
  intf_->FetchJob(job_id, data);
}

TNServer* NServer() {
  return g_nserver;
}

void ReleaseNServer() {
  TNServer* server = g_nserver;
  g_nserver = nullptr;
  delete server;
}

bool IsServerActive() {
  return g_nserver && g_nserver->Active();
}

bool AskReconnect(const std::exception& error) {
  const auto* en_error = dynamic_cast<const ENError*>(&error);
  if (!en_error || !g_nserver) return false;
  TNServer& server = *g_nserver;
  // A question or a close is already in progress further up the call stack.
  if (server.InteractiveLockCount() != 0) return false;
  InteractiveLock lock(server);
  if (!server.Active() || !en_error->IsServerConnectionInvalid() || !server.Interactive()) {
    return false;
  }
  return ShowMessageBox("Нет соединения с сервером приложений.\r\rПопробовать восстановить?",
                        MB_ICONERROR | MB_YESNO | MB_TASKMODAL) == IDYES;
}

}  // namespace sarnol
