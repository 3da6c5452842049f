#include "client/kernel/session/n_server.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/format.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/job_execution.h"
#include "client/kernel/session/login.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

constexpr const char* kNoBody = "nobody";

using Clock = std::chrono::steady_clock;

// The pause before the second try of a call that got no reply, and an eighth of its time limit
// when that is shorter, so that three quick tries fit into any limit; each later pause is twice
// the last.
constexpr auto kFirstRetryPause = std::chrono::milliseconds(500);

// Waits, keeping the user interface alive.
void WaitServingEvents(std::chrono::milliseconds duration) {
  constexpr auto kSlice = std::chrono::milliseconds(50);
  const auto end = Clock::now() + duration;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    CurrentUserInterface().ProcessMessages();
    std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, end - now));
  }
}

// Sends the task as the limits' tries allow (serv_intf.h), the transport holding the limits of
// the first try already. A try that got no byte back is made again after a pause that doubles
// each time; the tries together keep within the time limit, each later one bounded by the time
// that is left (set_limits hands it to the transport). wait pauses; note takes the line of each
// failed try but the last, which is raised.
template <class SetLimits, class Wait, class Note>
void SendWithTries(IServIntf& intf, bool compress, const std::string& task, std::string& data,
                   const RequestLimits& limits, SetLimits set_limits, Wait wait, Note note) {
  const auto start = Clock::now();
  const auto budget = std::chrono::seconds(limits.idle_timeout_sec);
  auto pause = kFirstRetryPause;
  if (limits.idle_timeout_sec > 0) {
    pause = std::min(pause, std::chrono::milliseconds(budget) / 8);
  }
  for (std::int32_t attempt = 1;; ++attempt) {
    try {
      intf.ProcessJob(task, compress, data);
      return;
    } catch (const std::exception& error) {
      if (attempt >= limits.tries || !IsNoReplyFailure(error)) throw;
      if (limits.idle_timeout_sec > 0 && Clock::now() + pause >= start + budget) throw;
      note("No reply to the request (try " + std::to_string(attempt) + " of " +
           std::to_string(limits.tries) + "), sending it again: " + LogErrorLine(error));
    }
    wait(pause);
    pause *= 2;
    if (limits.idle_timeout_sec > 0) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(start + budget - Clock::now());
      RequestLimits next = limits;
      next.idle_timeout_sec = static_cast<std::int32_t>(std::max<std::int64_t>(left.count(), 1));
      set_limits(next);
    }
  }
}

// The transports linked into the program, each entered by its own library as it loads; the
// session knows them only by their mode names.
std::map<std::string, TransportFactory>& DefaultTransports() {
  static std::map<std::string, TransportFactory> transports;
  return transports;
}

std::map<std::string, TransportFactory>& Transports() {
  static std::map<std::string, TransportFactory> transports;
  return transports;
}

// A value of section SERVER: from the parameter object when there is one, else from the
// connection file.
std::string ServerParam(const IniFile* ini, const std::string& name) {
  return ini ? ini->ReadString("SERVER", name, "") : GetClientIniParam(name);
}

// Absent or empty means true; otherwise only "TRUE" in any case.
bool FlagValue(const std::string& text) {
  // "true" and "TRUE" give true, while "1" and "yes" give false.
  return text.empty() || UpperCase(text) == "TRUE";
}

// A count of seconds or megabytes: a non-negative integer, otherwise the default.
std::int64_t CountValue(const std::string& text, std::int64_t default_value) {
  long long value = 0;
  // " 30 " gives 30 after trimming; "-5" and "abc" give the default. Zero is kept, and as a limit
  // it means no limit.
  return TryStrToInt64(Trim(text), value) && value >= 0 ? value : default_value;
}

// The process's session, ended by ReleaseNServer and never by the exit of the program: by then
// the transports' registry and the library modules a session calls may be gone already.
TNServer* g_nserver = new TNServer;

}  // namespace

void RegisterTransport(const std::string& mode, TransportFactory factory) {
  if (factory) {
    Transports()[mode] = std::move(factory);
  } else {
    Transports().erase(mode);
  }
}

bool RegisterBuiltInTransport(const std::string& mode, TransportFactory factory) {
  DefaultTransports()[mode] = factory;
  RegisterTransport(mode, std::move(factory));
  return true;
}

void RegisterDefaultTransports() {
  // Copied, not moved: the built-in entries serve every later call as well.
  for (const auto& [mode, factory] : DefaultTransports()) RegisterTransport(mode, factory);
}

TNServer::TNServer() = default;

// An exception leaving a destructor would end the program, so whatever Done raises stops here.
TNServer::~TNServer() {
  try {
    Done();
  } catch (...) {
    // Nothing can be reported from here; Close(false) has already logged a failed logout.
  }
}

std::string TNServer::GetServerMode(const IniFile* ini) {
  return UpperCase(ServerParam(ini, "ServerMode"));
}

void TNServer::Init(ComPtr<IServIntf> intf) {
  Done();
  FIntf = std::move(intf);
  limits_ = task_limits_;
  if (FIntf) FIntf->SetRequestLimits(limits_);
}

void TNServer::Init(const IniFile* ini) {
  const std::string mode = UpperCase(GetServerMode(ini)) == "HTTP" ? "HTTP" : "CORBA";
  const auto found = Transports().find(mode);
  if (found == Transports().end()) {
    throw Exception("Подключение к серверу приложения через \"" + mode +
                    "\" в этой сборке программы недоступно");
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
  const std::int64_t parallel =
      CountValue(ServerParam(ini, "ParallelRequests"), kDefaultParallelRequests);
  parallel_requests_ = parallel >= 1 && parallel <= kMaxParallelRequests
                           ? static_cast<std::int32_t>(parallel)
                           : kDefaultParallelRequests;
  Init(found->second(ini));
  FInteractive = FlagValue(ServerParam(ini, "Interactive"));
  FServerCompression = FlagValue(ServerParam(ini, "ServerCompression"));
  FClientCompression = FlagValue(ServerParam(ini, "ClientCompression"));
}

void TNServer::Done() {
  Close(false);
  FIntf.Reset();
}

void TNServer::CheckInit() const {
  if (!Initialized()) throw Exception("Server connection is not initialized");
}

void TNServer::CheckActive() const {
  if (!FActive) throw Exception("Server connection not active");
}

void TNServer::CheckInactive() const {
  if (FActive) throw Exception("Server connection already active");
}

std::string TNServer::ConnectionMode() const {
  return FIntf ? FIntf->GetConnectionMode() : std::string();
}

void TNServer::Login(const std::string& user_name, bool cert_login,
                     const std::function<void()>& steps) {
  CheckInactive();
  if (!Initialized()) Init(nullptr);
  try {
    FIntf->Connect(user_name, cert_login);
    steps();
    FIntf->SetSessionID(FSessionID);
    FActive = true;
  } catch (...) {
    try {
      FIntf->Disconnect();
    } catch (...) {
      // The login's own error is the one to report.
    }
    throw;
  }
}

void TNServer::Open(const std::string& user_name, const std::string& password,
                    std::int64_t budget_id, TDateTime work_date) {
  Open(user_name, password, std::string(), budget_id, work_date);
}

void TNServer::Open(const std::string& user_name, const std::string& password,
                    const std::string& new_password, std::int64_t budget_id, TDateTime work_date) {
  Login(user_name, false, [&] {
    CheckSessions(user_name, std::string(), std::string());
    const XmlElement request = SessionRequest(
        "SESSIONPROVIDER",
        {{"action", "login"}, {"LOGIN", user_name}, {"PASSWORD", PasswordDigest(password)}});
    if (!new_password.empty()) request.SetAttribute("NEW_PASSWORD", PasswordDigest(new_password));
    request.SetAttribute("BUDGET_ID", std::to_string(budget_id));
    request.SetAttribute("CURDATE", DateTimeToHttpText(work_date));
    FSessionID = ReplySessionID(SendSessionRequest(request));
    FUserName = user_name;
    FBudget_ID = budget_id;
    FWorkDate = work_date;
  });
}

void TNServer::OpenCert(const std::string& user_name, const std::string& key_phrase,
                        const std::string& signed_phrase, const std::string& cert_sn,
                        const std::string& cert_issuer_sn, const std::string& cert_encoded_blob,
                        std::int64_t budget_id, TDateTime work_date) {
  Login(user_name, true, [&] {
    SendSessionRequest(SessionRequest(
        "PUBLIC", {{"action", "verify_cert"}, {"signFormat", "0"}, {"cert", cert_encoded_blob}}));
    CheckSessions(std::string(), cert_sn, cert_issuer_sn);
    const XmlElement reply = SendSessionRequest(
        SessionRequest("SESSIONPROVIDER", {{"action", "crtlogin"},
                                           {"LOGIN", user_name},
                                           {"KEYPHRASE", key_phrase},
                                           {"SIGNEDPHRASE", signed_phrase},
                                           {"CERTSN", cert_sn},
                                           {"CERTISSUERSN", cert_issuer_sn},
                                           {"CERTIFICATE", cert_encoded_blob},
                                           {"BUDGET_ID", std::to_string(budget_id)},
                                           {"CURDATE", DateTimeToHttpText(work_date)}}));
    FSessionID = ReplySessionID(reply);
    FUserName = ReplyAttribute(reply, "USER_NAME", "String");
    FBudget_ID = budget_id;
    FWorkDate = work_date;
  });
}

void TNServer::CheckSessions(const std::string& login, const std::string& cert_sn,
                             const std::string& /*cert_issuer_sn*/) {
  // The issuer's serial number is not part of the request: the server identifies the
  // certificate's open session by its own serial number.
  const XmlElement reply = SendSessionRequest(
      SessionRequest("SESSIONPROVIDER",
                     {{"action", "check_sessions_count"}, {"LOGIN", login}, {"CertSN", cert_sn}}));
  if (reply.Attribute("session_already_exists") != "1") return;
  const std::string name = login.empty() ? cert_sn : login;
  if (reply.Attribute("can_overwrite_session") == "0") {
    throw ENError::CreateFmt(
        "Для пользователя с логином '%s' уже существует открытая сессия. Вход в систему "
        "невозможен.",
        {Variant(name)});
  }
  const std::string question = Format(
      "Для пользователя с логином '%s' уже существует открытая сессия, которая будет "
      "закрыта в случае создания новой. Продолжить с закрытием старой сессии?",
      {Variant(name)});
  if (ShowMessageBox(question, MB_ICONQUESTION | MB_YESNO) != IDYES) throw SilentAbort();
}

void TNServer::OpenNoBody() {
  if (FActive && LowerCase(FUserName) == kNoBody) return;
  Close(false);
  Open(kNoBody, std::string(), 0, Date());
}

void TNServer::Logout() {
  try {
    ExecuteTask(SessionRequest("SESSIONPROVIDER",
                               {{"action", "logout"}, {"SESSION_ID", std::to_string(FSessionID)}})
                    .Xml());
  } catch (const std::exception& e) {
    const auto* exception = dynamic_cast<const Exception*>(&e);
    WriteBootLog("NServer logout error: " + (exception ? exception->Message() : e.what()) +
                 LogDetailSuffix(e));
    throw;
  }
}

void TNServer::Close(bool raise_mode) {
  if (!FActive) return;
  std::exception_ptr failure;
  DisableInteractive();
  try {
    FIntf->PrepareClose();
    if (NServer()) Logout();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    FIntf->Disconnect();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  EnableInteractive();
  FActive = false;
  if (failure && raise_mode) std::rethrow_exception(failure);
}

void TNServer::InitForDesign() {
  std::string file;
  if (!IniFileName.empty() && fs::FileExists(DesignFolder() + IniFileName)) {
    file = DesignFolder() + IniFileName;
  }
  IniFile ini = file.empty() ? IniFile() : IniFile::FromFile(file);
  if (file.empty()) {
    ini.WriteString("SERVER", "ServerMode", "CORBA");
    ini.WriteString("CORBA", "Server", "localhost:2001");
  }
  Init(&ini);
}

void TNServer::OpenForDesign() {
  // Unlike in OpenNoBody, a failed close is raised here and stops the login.
  Close(true);
  if (!Initialized()) InitForDesign();
  std::string login;
  std::string password;
  DesignAccount(login, password);
  Open(login, password, 0, Date());
}

RequestLimits TNServer::UpdateLimits(std::uint64_t max_reply_size) const {
  RequestLimits limits = task_limits_;
  limits.idle_timeout_sec = update_timeout_sec_;
  if (max_reply_size != 0 &&
      (limits.max_reply_size == 0 || max_reply_size < limits.max_reply_size)) {
    limits.max_reply_size = max_reply_size;
  }
  return limits;
}

RequestLimits TNServer::UpdateReadLimits(std::uint64_t max_reply_size) const {
  RequestLimits limits = UpdateLimits(max_reply_size);
  limits.tries = kUpdateReadTries;
  return limits;
}

void TNServer::SetRequestLimits(const RequestLimits& limits) {
  limits_ = limits;
  if (FIntf) FIntf->SetRequestLimits(limits_);
}

RequestLimitScope::RequestLimitScope(const RequestLimits& limits) {
  if (TNServer* server = NServer()) {
    saved_ = server->CurrentRequestLimits();
    server->SetRequestLimits(limits);
  }
}

RequestLimitScope::~RequestLimitScope() {
  if (saved_) {
    if (TNServer* server = NServer()) server->SetRequestLimits(*saved_);
  }
}

void TNServer::ProcessJob(const std::string& task, std::string& data) {
  data.clear();
  CheckInit();
  if (limits_.tries <= 1) {
    FIntf->ProcessJob(task, FClientCompression, data);
    return;
  }
  const RequestLimits limits = limits_;
  const ScopeExit restore([this, limits] {
    if (limits_ != limits) SetRequestLimits(limits);
  });
  SendWithTries(
      *FIntf, FClientCompression, task, data, limits,
      [this](const RequestLimits& next) { SetRequestLimits(next); }, WaitServingEvents,
      [](const std::string& line) { WriteBootLog(line); });
}

void TNServer::ProcessJobConcurrently(const std::string& task, std::string& data,
                                      const RequestLimits& limits,
                                      std::vector<std::string>& try_notes) const {
  data.clear();
  CheckInit();
  // The transport keeps the limits of each calling thread apart.
  FIntf->SetRequestLimits(limits);
  SendWithTries(
      *FIntf, FClientCompression, task, data, limits,
      [this](const RequestLimits& next) { FIntf->SetRequestLimits(next); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      [&try_notes](const std::string& line) { try_notes.push_back(line); });
}

std::int32_t TNServer::StartJob(const std::string& task) {
  CheckInit();
  return FIntf->StartJob(task);
}

bool TNServer::CancelJob(std::int32_t job_id) {
  CheckInit();
  return FIntf->CancelJob(job_id) != 0;
}

void TNServer::GetJobStatus(std::int32_t job_id, TNServerJobStatus& data) {
  data = TNServerJobStatus();
  CheckInit();
  Variant answer;
  FIntf->GetJobStatus(job_id, answer);
  ReadJobStatus(answer, data);
}

void TNServer::FetchJob(std::int32_t job_id, std::string& data) {
  data.clear();
  CheckInit();
  FIntf->FetchJob(job_id, data);
}

void TNServer::GetMetadata(const std::string& provider_name, TNServerMetadata& data) {
  data = TNServerMetadata();
  CheckInit();
  Variant answer;
  FIntf->GetMetadata(provider_name, answer);
  ReadMetadata(answer, data);
}

Variant TNServer::Fetch(const std::string& provider_name, const Variant& param_names,
                        const Variant& param_values, const Variant& fields,
                        const Variant& index_field_names, const Variant& index_field_values,
                        std::int32_t max_rows, const Variant& head_fields, Variant& header,
                        bool& finished, CurrencyValue& data_version, std::int32_t& record_count,
                        Variant& deleted_records) {
  header = Variant();
  deleted_records = Variant();
  const XmlElement task = NewRootNode("DATASETFETCH");
  task.SetAttribute("action", "fetch");
  task.SetAttribute("providerName", provider_name);
  task.SetAttribute("paramNames", VariantArrayToText(param_names));
  task.SetAttribute("paramValues", VariantArrayToText(param_values));
  task.SetAttribute("fields", VariantArrayToText(fields));
  task.SetAttribute("indexFieldNames", VariantArrayToText(index_field_names));
  task.SetAttribute("indexFieldValues", VariantArrayToText(index_field_values));
  task.SetAttribute("headFields", VariantArrayToText(head_fields));
  task.SetAttribute("maxRows", std::to_string(max_rows));
  task.SetAttribute("dataVersion", CurrencyToText(data_version));
  task.SetAttribute("zip_result", FServerCompression ? "1" : "0");

  std::string reply;
  TJobResultHandler::ExecJob(task, reply);
  return ReadFetchReply(reply, header, finished, data_version, record_count, deleted_records);
}

TNServer* NServer() {
  return g_nserver;
}

void ReleaseNServer() {
  // Out of reach before it ends, so that nothing called from its end finds it.
  const std::unique_ptr<TNServer> server(std::exchange(g_nserver, nullptr));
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
  server.DisableInteractive();
  const ScopeExit unlock([&server] { server.EnableInteractive(); });
  if (!server.Active() || !en_error->IsServerConnectionInvalid() || !server.Interactive()) {
    return false;
  }
  return ShowMessageBox("Нет соединения с сервером приложений.\r\rПопробовать восстановить?",
                        MB_ICONERROR | MB_YESNO | MB_TASKMODAL) == IDYES;
}

}  // namespace sarnol
