#include "client/kernel/session/login.h"

#include <cmath>
#include <cstdio>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/format.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/os/environment.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

constexpr const char* kNoBody = "nobody";

// A request element with its attributes in the order given.
XmlElement Request(const char* element,
                   std::initializer_list<std::pair<const char*, std::string>> attributes) {
  const XmlElement request = NewRootNode(element);
  for (const auto& [name, value] : attributes) request.SetAttribute(name, value);
  return request;
}

// Sends a request and gives the document element of the reply.
XmlElement Send(const XmlElement& request) {
  return LoadRootNode(ExecuteTask(request.Xml()));
}

// An attribute of a reply that must be there; a missing one is a null value, which does not
// convert.
std::string ReplyAttribute(const XmlElement& reply, const char* name, const char* type) {
  std::optional<std::string> value = reply.Attribute(name);
  if (!value) {
    throw EConvertError(std::string("Could not convert variant of type (Null) into type (") + type +
                        ")");
  }
  return std::move(*value);
}

std::int64_t ReplySessionID(const XmlElement& reply) {
  return StrToInt64(ReplyAttribute(reply, "SESSION_ID", "Int64"));
}

std::string EnvOr(const char* name, const std::string& fallback) {
  return platform::EnvironmentVariable(name).value_or(fallback);
}

}  // namespace

std::string DesignFolder() {
  return EnvOr("SARNOL_DESIGN_FOLDER", "x:\\build\\client\\");
}

void DesignAccount(std::string& login, std::string& password) {
  login = EnvOr("SARNOL_DESIGN_LOGIN", "");
  if (login.empty()) {
    throw Exception("The design-time account is not set (SARNOL_DESIGN_LOGIN)");
  }
  password = EnvOr("SARNOL_DESIGN_PASSWORD", "");
}

void TNServer::Login(const std::string& user_name, bool cert_login,
                     const std::function<void()>& steps) {
  CheckInactive();
  if (!Initialized()) Init(nullptr);
  try {
    intf_->Connect(user_name, cert_login);
    steps();
    intf_->SetSessionID(session_id_);
    active_ = true;
  } catch (...) {
    try {
      intf_->Disconnect();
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
    const XmlElement request = Request(
        "SESSIONPROVIDER",
        {{"action", "login"}, {"LOGIN", user_name}, {"PASSWORD", PasswordDigest(password)}});
    if (!new_password.empty()) request.SetAttribute("NEW_PASSWORD", PasswordDigest(new_password));
    request.SetAttribute("BUDGET_ID", std::to_string(budget_id));
    request.SetAttribute("CURDATE", DateTimeToHttpText(work_date));
    session_id_ = ReplySessionID(Send(request));
    user_name_ = user_name;
    budget_id_ = budget_id;
    work_date_ = work_date;
  });
}

void TNServer::OpenCert(const std::string& user_name, const std::string& key_phrase,
                        const std::string& signed_phrase, const std::string& cert_sn,
                        const std::string& cert_issuer_sn, const std::string& cert_encoded_blob,
                        std::int64_t budget_id, TDateTime work_date) {
  Login(user_name, true, [&] {
    Send(Request("PUBLIC",
                 {{"action", "verify_cert"}, {"signFormat", "0"}, {"cert", cert_encoded_blob}}));
    CheckSessions(std::string(), cert_sn, cert_issuer_sn);
    const XmlElement reply =
        Send(Request("SESSIONPROVIDER", {{"action", "crtlogin"},
                                         {"LOGIN", user_name},
                                         {"KEYPHRASE", key_phrase},
                                         {"SIGNEDPHRASE", signed_phrase},
                                         {"CERTSN", cert_sn},
                                         {"CERTISSUERSN", cert_issuer_sn},
                                         {"CERTIFICATE", cert_encoded_blob},
                                         {"BUDGET_ID", std::to_string(budget_id)},
                                         {"CURDATE", DateTimeToHttpText(work_date)}}));
    session_id_ = ReplySessionID(reply);
    user_name_ = ReplyAttribute(reply, "USER_NAME", "String");
    budget_id_ = budget_id;
    work_date_ = work_date;
  });
}

void TNServer::CheckSessions(const std::string& login, const std::string& cert_sn,
                             const std::string& /*cert_issuer_sn*/) {
  // The issuer's serial number is not part of the request: the server identifies the
  // certificate's open session by its own serial number.
  const XmlElement reply =
      Send(Request("SESSIONPROVIDER",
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
  if (ShowMessageBox(question, MB_ICONQUESTION | MB_YESNO) != IDYES) throw EAbort();
}

void TNServer::OpenNoBody() {
  if (active_ && LowerCase(user_name_) == kNoBody) return;
  Close(false);
  Open(kNoBody, std::string(), 0, Date());
}

void TNServer::Logout() {
  try {
    ExecuteTask(Request("SESSIONPROVIDER",
                        {{"action", "logout"}, {"SESSION_ID", std::to_string(session_id_)}})
                    .Xml());
  } catch (const std::exception& e) {
    const auto* exception = dynamic_cast<const Exception*>(&e);
    WriteBootLog("NServer logout error: " + (exception ? exception->Message() : e.what()));
    throw;
  }
}

void TNServer::Close(bool raise_mode) {
  if (!active_) return;
  std::exception_ptr failure;
  DisableInteractive();
  try {
    intf_->PrepareClose();
    if (NServer()) Logout();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    intf_->Disconnect();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  EnableInteractive();
  active_ = false;
  if (failure && raise_mode) std::rethrow_exception(failure);
}

void TNServer::InitForDesign() {
  std::string file;
  if (!IniFileName.empty() && fs::FileExists(DesignFolder() + IniFileName)) {
    file = DesignFolder() + IniFileName;
  }
  TIniFile ini = file.empty() ? TIniFile() : TIniFile::FromFile(file);
  if (file.empty()) {
    ini.WriteString("SERVER", "ServerMode", "CORBA");
    ini.WriteString("CORBA", "Server", "localhost:2001");
  }
  Init(&ini);
}

void TNServer::OpenForDesign() {
  Close(true);
  if (!Initialized()) InitForDesign();
  std::string login;
  std::string password;
  DesignAccount(login, password);
  Open(login, password, 0, Date());
}

}  // namespace sarnol
