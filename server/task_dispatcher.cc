#include "server/task_dispatcher.h"

#include "client/kernel/base/en_error.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/session/job_execution.h"
#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/text_encoding.h"
#include "server/server_error.h"
#include "server/task_shape.h"

namespace sarnol {
namespace {

constexpr char kInternalError[] = "Внутренняя ошибка сервера при выполнении задания.";

std::string Attr(const XmlElement& element, std::string_view name) {
  return element.Attribute(name).value_or("");
}

std::string SessionReply(const std::vector<std::pair<std::string, std::string>>& attributes) {
  const XmlElement reply = ElementFromText("<SESSIONPROVIDER/>", true);
  for (const auto& [name, value] : attributes) reply.SetAttribute(name, value);
  return reply.Xml();
}

}  // namespace

TTaskDispatcher::TTaskDispatcher(TClientRelease& release, const TUserStore& users,
                                 TSessionTable& sessions)
    : release_(release), users_(users), sessions_(sessions) {}

std::string TTaskDispatcher::ErrorReply(const std::string& message,
                                        const std::string& alter_message, std::int32_t code) {
  const ENError error = ENError::CreateWithDescription(message, alter_message, code);
  const XmlElement document = ElementFromText(error.Message(), true);
  document.SetAttribute("code", std::to_string(code));
  return "error: " + document.Xml();
}

void TTaskDispatcher::CheckTaskShape(std::string_view text, std::size_t margin) {
  const TTaskShape shape = ScanTaskShape(text, kMaxTaskDepth + margin, kMaxTaskElements + margin);
  if (shape.depth > kMaxTaskDepth + margin) {
    RaiseServerError("Задание вложено слишком глубоко: больше " + std::to_string(kMaxTaskDepth) +
                     " уровней элементов.");
  }
  if (shape.elements > kMaxTaskElements + margin) {
    RaiseServerError("Задание слишком велико: больше " + std::to_string(kMaxTaskElements) +
                     " элементов.");
  }
}

std::string TTaskDispatcher::TrustCode(const XmlElement& task) {
  // The client's own stamp, on a copy that holds only what the stamp reads.
  const XmlElement copy = ElementFromText("<" + task.Name() + "/>", true);
  for (const char* name :
       {"action", "ID", "VERSION", "DOCUMENT_ID", "DOCUMENTCLASS_ID", "ref_name"})
    if (const std::optional<std::string> value = task.Attribute(name))
      copy.SetAttribute(name, *value);
  TJobResultHandler::AppendTrustedCode(copy);
  return Attr(copy, "TRUST_CODE");
}

TServerReply TTaskDispatcher::Dispatch(const TServerCall& call) {
  TServerReply reply;
  reply.summary = call.method;
  try {
    if (call.method == "job_process") {
      // Checked before parsing: the parser would build every element of a deeper task first.
      CheckTaskShape(call.task);
      XmlElement task;
      try {
        task = ElementFromText(call.task, true);
      } catch (const Exception& e) {
        throw ENError::CreateAlter("Неверное XML задание.", e.Message());
      }
      reply.summary = task.Name() + " " + Attr(task, "action");
      reply.compress = Attr(task, "zip_result") == "1";
      reply.file_part = task.Name() == "CLIENTUPDATE" && Attr(task, "action") == "get_file";
      reply.text = ProcessTask(task, call.session_id);
    } else if (call.method == "job_start" || call.method == "job_cancel" ||
               call.method == "job_get_status" || call.method == "job_fetch") {
      RaiseServerError("Асинхронные задания не поддерживаются сервером.");
    } else if (call.method == "get_metadata") {
      RaiseServerError("Метаданные поставщиков данных не поддерживаются сервером.");
    } else {
      RaiseServerError("Неизвестный вызов сервера: \"" + call.method + "\".");
    }
  } catch (const ENError& e) {
    reply.failed = true;
    reply.error = e.Msg();
    reply.text = ErrorReply(e.Msg(), e.AlterMsg(), e.Code());
  } catch (const Exception& e) {
    // A failure of the server itself (a file that vanished, a folder that cannot be listed): its
    // message names the server's own paths, so it goes to the log and not to the client.
    reply.failed = true;
    reply.error = e.ClassName() + ": " + e.Message();
    reply.text = ErrorReply(kInternalError, std::string(), -1);
  } catch (const std::exception& e) {
    reply.failed = true;
    reply.error = e.what();
    reply.text = ErrorReply(kInternalError, std::string(), -1);
  }
  return reply;
}

TServerSession TTaskDispatcher::RequireSession(std::int64_t session_id) {
  const std::optional<TServerSession> session = sessions_.Touch(session_id);
  if (!session)
    RaiseServerError("Сессия не открыта или закрыта сервером. Войдите в систему заново.");
  return *session;
}

std::string TTaskDispatcher::ProcessTask(const XmlElement& task, std::int64_t session_id) {
  // The client stamps every task; a stamp that does not fit the task means it was changed.
  if (const std::optional<std::string> code = task.Attribute("TRUST_CODE");
      code && *code != TrustCode(task)) {
    RaiseServerError("Неверный код подтверждения задания " + task.Name() + ".");
  }
  const std::string tag = task.Name();
  const std::string action = Attr(task, "action");
  if (tag == "SESSIONPROVIDER") return SessionTask(task, action, session_id);
  if (tag == "PUBLIC" && action == "verify_cert") {
    RaiseServerError("Вход по сертификату не поддерживается сервером.");
  }
  if (tag == "CLIENTUPDATE") {
    RequireSession(session_id);
    if (action == "get_resource_description") return release_.ResourceDescription();
    if (action == "compare_files") return release_.CompareFiles(task);
    if (action == "get_file") return release_.GetFile(task);
  }
  if (tag == "HEART_BEAT" && action == "touch") {
    RequireSession(session_id);
    return "<HEART_BEAT/>";
  }
  RaiseServerError("Задание не поддерживается сервером: " + tag + " action=\"" + action + "\".");
}

std::string TTaskDispatcher::SessionTask(const XmlElement& task, const std::string& action,
                                         std::int64_t session_id) {
  const std::string login = Attr(task, "LOGIN");
  const bool anonymous = SameText(login, TUserStore::kAnonymousUser);
  if (action == "check_sessions_count") {
    // Anonymous sessions are many at once (every updater opens one): they never clash.
    const bool exists = !anonymous && users_.HasUser(login) && sessions_.UserHasSession(login);
    return SessionReply(
        {{"session_already_exists", exists ? "1" : "0"}, {"can_overwrite_session", "1"}});
  }
  if (action == "login") {
    if (task.HasAttribute("NEW_PASSWORD"))
      RaiseServerError("Смена пароля не поддерживается сервером.");
    long long budget = 0;
    const std::string budget_text = task.Attribute("BUDGET_ID").value_or("0");
    if (!TryStrToInt64(budget_text, budget)) {
      RaiseServerError("Неверное значение атрибута BUDGET_ID: \"" + budget_text + "\"");
    }
    TDateTime work_date = 0;
    try {
      work_date = IsoTextToDateTime(Attr(task, "CURDATE"));
    } catch (const EConvertError&) {
      RaiseServerError("Неверное значение атрибута CURDATE: \"" + Attr(task, "CURDATE") + "\"");
    }
    if (!users_.Verify(login, Attr(task, "PASSWORD"))) {
      RaiseServerError("Неверное имя пользователя или пароль.");
    }
    const TServerSession session =
        sessions_.Open(users_.CanonicalName(login), budget, work_date, !anonymous);
    return SessionReply({{"SESSION_ID", std::to_string(session.id)}});
  }
  if (action == "logout") {
    long long id = 0;
    // Only the caller's own session can be closed.
    if (!TryStrToInt64(Attr(task, "SESSION_ID"), id) || id != session_id || !sessions_.Close(id)) {
      RaiseServerError("Сессия не найдена: " + Attr(task, "SESSION_ID"));
    }
    return SessionReply({});
  }
  if (action == "crtlogin") RaiseServerError("Вход по сертификату не поддерживается сервером.");
  RaiseServerError("Задание не поддерживается сервером: SESSIONPROVIDER action=\"" + action +
                   "\".");
}

}  // namespace sarnol
