#include "server/dispatch/task_dispatcher.h"

#include "client/kernel/base/en_error.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/session/job_execution.h"
#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/text_encoding.h"
#include "server/base/base64_text.h"
#include "server/base/server_error.h"
#include "server/demo/demo_data.h"
#include "server/demo/demo_tasks.h"
#include "server/dispatch/task_shape.h"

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

// A reply that carries a job's error still answers its call; the log shows the error.
void NoteJobError(const std::string& text, TServerReply& reply) {
  if (text.rfind("error: ", 0) != 0) return;
  reply.failed = true;
  reply.error = ENError::CreateFromServerResult(text.substr(7)).Msg();
}

std::int32_t JobNumber(const std::string& text) {
  int value = 0;
  if (!TryDecimalToInt(text, value) || value <= 0)
    RaiseServerError("Неверный номер задания: \"" + text + "\".");
  return value;
}

}  // namespace

TTaskDispatcher::TTaskDispatcher(TReleasePublisher& releases, const TUserStore& users,
                                 TSessionTable& sessions, const TJobSettings& jobs)
    : releases_(releases),
      users_(users),
      sessions_(sessions),
      job_settings_(jobs),
      transfers_(jobs.max_transfers_per_session),
      jobs_(jobs.limits) {
  sessions_.SetClosedHandler([this](std::int64_t id) {
    jobs_.DropSession(id);
    transfers_.DropSession(id);
    releases_.EndSession(id);
  });
}

TTaskDispatcher::~TTaskDispatcher() {
  sessions_.SetClosedHandler({});
}

void TTaskDispatcher::SetNotice(TJobEngine::Notice notice) {
  jobs_.SetNotice(std::move(notice));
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
      const XmlElement task = ReadTask(call.task);
      reply.summary = task.Name() + " " + Attr(task, "action");
      reply.compress = Attr(task, "zip_result") == "1";
      reply.file_part = task.Name() == "CLIENTUPDATE" && Attr(task, "action") == "get_file";
      reply.text = ProcessTask(task, call.session_id, call.address, reply);
    } else if (call.method == "job_start" || call.method == "job_cancel" ||
               call.method == "job_get_status" || call.method == "job_fetch" ||
               call.method == "get_metadata") {
      reply.text = JobCall(call, reply);
    } else {
      RaiseServerError("Неизвестный вызов сервера: \"" + call.method + "\".");
    }
  } catch (const ENError& e) {
    reply.failed = true;
    reply.error = e.Msg();
    reply.text = ErrorReply(e);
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

XmlElement TTaskDispatcher::ReadTask(const std::string& text) {
  // Checked before parsing: the parser would build every element of a deeper task first.
  CheckTaskShape(text);
  try {
    return ElementFromText(text, true);
  } catch (const Exception& e) {
    throw ENError::CreateAlter("Неверное XML задание.", e.Message());
  }
}

std::int32_t TTaskDispatcher::StartJob(const XmlElement& task, const TServerSession& session,
                                       const std::string& address) {
  TJobEngine::Task run = MakeDemoTask(task, job_settings_.demo);
  return jobs_.Start({session.id, session.user_name, address},
                     task.Name() + " " + Attr(task, "action"), Attr(task, "zip_result") == "1",
                     std::move(run));
}

std::string TTaskDispatcher::OutcomeReply(const TJobOutcome& outcome, std::int64_t session_id) {
  if (outcome.failed) return outcome.error_reply;
  const XmlElement root = ElementFromText(outcome.result, true);
  if (outcome.packets.empty()) return root.Xml();
  std::vector<std::shared_ptr<const std::string>> large;
  for (const TJobPacket& packet : outcome.packets)
    if (packet.bytes->size() > job_settings_.inline_packet_size) large.push_back(packet.bytes);
  const std::vector<std::string> transfer_ids = transfers_.Open(session_id, large);
  const XmlElement files = root.AppendChild("files_for_transfer");
  std::size_t next_transfer = 0;
  for (const TJobPacket& packet : outcome.packets) {
    const XmlElement file = files.AppendChild("file");
    file.SetAttribute("data_packet_ident", packet.ident);
    if (packet.bytes->size() > job_settings_.inline_packet_size) {
      file.SetAttribute("transfer_type", "by_file_transfer_id");
      file.SetAttribute("file_transfer_id", transfer_ids[next_transfer++]);
    } else {
      file.SetAttribute("transfer_type", "in_cdata");
      std::string text;
      AppendBase64(*packet.bytes, text);
      file.AppendCData(text);
    }
  }
  return root.Xml();
}

std::string TTaskDispatcher::TransferTask(const XmlElement& task, const std::string& action,
                                          std::int64_t session_id, TServerReply& reply) {
  RequireSession(session_id);
  const std::string id = Attr(task, "file_transfer_id");
  const XmlElement root = ElementFromText("<STOREDATAONCLIENTINFILEPROCESSOR/>", true);
  root.SetAttribute("file_transfer_id", id);
  if (action == "getPart") {
    long long from = 0;
    long long length = 0;
    if (!TryStrToInt64(Attr(task, "from"), from) || from < 1) {
      RaiseServerError("Неверное значение атрибута from: \"" + Attr(task, "from") + "\"");
    }
    if (!TryStrToInt64(Attr(task, "length"), length) || length < 1) {
      RaiseServerError("Неверное значение атрибута length: \"" + Attr(task, "length") + "\"");
    }
    const std::string part = transfers_.Part(session_id, id, static_cast<std::uint64_t>(from),
                                             static_cast<std::uint64_t>(length));
    reply.file_part = true;
    root.SetAttribute("from", std::to_string(from));
    root.SetAttribute("file_body_part_length", std::to_string(part.size()));
    if (!part.empty()) {
      std::string text;
      AppendBase64(part, text);
      root.AppendCData(text);
    }
    return root.Xml();
  }
  if (action == "dropPart") {
    transfers_.Drop(session_id, id);
    return root.Xml();
  }
  RaiseServerError(
      "Задание не поддерживается сервером: STOREDATAONCLIENTINFILEPROCESSOR action=\"" + action +
      "\".");
}

std::string TTaskDispatcher::JobCall(const TServerCall& call, TServerReply& reply) {
  const TServerSession session = RequireSession(call.session_id);
  if (call.method == "get_metadata") {
    reply.summary = call.method + " " + call.provider_name;
    return DemoMetadataReply(call.provider_name);
  }
  if (call.method == "job_start") {
    const XmlElement task = ReadTask(call.task);
    reply.summary = call.method + " " + task.Name() + " " + Attr(task, "action");
    CheckTrustCode(task);
    if (!IsDemoTask(task)) {
      RaiseServerError("Задание не выполняется сервером в фоне: " + task.Name() + " action=\"" +
                       Attr(task, "action") + "\".");
    }
    const std::int32_t id = StartJob(task, session, call.address);
    reply.summary += " " + std::to_string(id);
    const XmlElement root = ElementFromText("<job_start/>", true);
    root.SetAttribute("job_id", std::to_string(id));
    return root.Xml();
  }
  const std::int32_t id = JobNumber(call.job_id);
  reply.summary = call.method + " " + std::to_string(id);
  if (call.method == "job_get_status") {
    const TJobProgress p = jobs_.Status(call.session_id, id);
    const XmlElement root = ElementFromText("<job_status/>", true);
    root.SetAttribute("job_id", std::to_string(id));
    const XmlElement status = root.AppendChild("status");
    status.SetAttribute("global_work_amount", std::to_string(p.global_work_amount));
    status.SetAttribute("global_completion_status", std::to_string(p.global_completion_status));
    status.SetAttribute("global_task_name", p.global_task_name);
    status.SetAttribute("local_work_amount", std::to_string(p.local_work_amount));
    status.SetAttribute("local_completion_status", std::to_string(p.local_completion_status));
    status.SetAttribute("local_task_name", p.local_task_name);
    return root.Xml();
  }
  if (call.method == "job_cancel") {
    const bool cancelled = jobs_.Cancel(call.session_id, id);
    const XmlElement root = ElementFromText("<job_cancel/>", true);
    root.SetAttribute("job_id", std::to_string(id));
    root.SetAttribute("ok", cancelled ? "1" : "0");
    return root.Xml();
  }
  // job_fetch: the job is forgotten once its reply is made; kept when the reply cannot be.
  TJobOutcome outcome = jobs_.Take(call.session_id, id);
  reply.compress = outcome.compress;
  try {
    std::string text = OutcomeReply(outcome, call.session_id);
    NoteJobError(text, reply);
    return text;
  } catch (...) {
    jobs_.Restore(call.session_id, id, std::move(outcome));
    throw;
  }
}

void TTaskDispatcher::CheckTrustCode(const XmlElement& task) {
  // The client stamps every task; a stamp that does not fit the task means it was changed.
  if (const std::optional<std::string> code = task.Attribute("TRUST_CODE");
      code && *code != TrustCode(task)) {
    RaiseServerError("Неверный код подтверждения задания " + task.Name() + ".");
  }
}

std::string TTaskDispatcher::ProcessTask(const XmlElement& task, std::int64_t session_id,
                                         const std::string& address, TServerReply& reply) {
  CheckTrustCode(task);
  const std::string tag = task.Name();
  const std::string action = Attr(task, "action");
  if (tag == "TASK") return CompoundTask(task, session_id, address, reply);
  if (tag == "SESSIONPROVIDER") return SessionTask(task, action, session_id, address, reply);
  if (tag == "PUBLIC" && action == "verify_cert") {
    RaiseServerError("Вход по сертификату не поддерживается сервером.");
  }
  if (tag == "CLIENTUPDATE") {
    RequireSession(session_id);
    // An update runs on the release it began on, also when a newer one is published meanwhile.
    if (action == "get_resource_description") {
      return releases_.BeginUpdate(session_id)->ResourceDescription();
    }
    if (action == "compare_files") return releases_.OfSession(session_id)->CompareFiles(task);
    if (action == "get_file") return releases_.OfSession(session_id)->GetFile(task);
  }
  if (tag == "HEART_BEAT" && action == "touch") {
    RequireSession(session_id);
    return "<HEART_BEAT/>";
  }
  if (tag == "STOREDATAONCLIENTINFILEPROCESSOR")
    return TransferTask(task, action, session_id, reply);
  if (tag == "DATASETFETCH" && action == "fetch") {
    RequireSession(session_id);
    return DemoFetchReply(task);
  }
  if (IsDemoTask(task)) {
    const std::int32_t id = StartJob(task, RequireSession(session_id), address);
    // A task meant to run as a job is answered at once; any other waits for its end here.
    if (task.HasAttribute("timeout")) return "job started:" + std::to_string(id);
    jobs_.Wait(session_id, id);
    std::string text = OutcomeReply(jobs_.Take(session_id, id), session_id);
    NoteJobError(text, reply);
    return text;
  }
  RaiseServerError("Задание не поддерживается сервером: " + tag + " action=\"" + action + "\".");
}

std::string TTaskDispatcher::CompoundTask(const XmlElement& task, std::int64_t session_id,
                                          const std::string& address, TServerReply& reply) {
  std::vector<XmlElement> sub_tasks;
  std::vector<XmlElement> ignored;
  for (const XmlElement& child : task.ChildElements())
    (child.Name() == "ignore_exception" ? ignored : sub_tasks).push_back(child);
  if (sub_tasks.empty()) RaiseServerError("Составное задание TASK без подзаданий.");
  const XmlElement result = ElementFromText("<TASK/>", true);
  for (const XmlElement& sub_task : sub_tasks) {
    // A copy of its own, answered at once, with the errors the compound task ignores.
    const XmlElement copy = ElementFromText(sub_task.Xml(), true);
    copy.RemoveAttribute("timeout");
    for (const XmlElement& ignore : ignored) copy.AppendCopy(ignore);
    std::string error;
    try {
      if (copy.Name() == "TASK") RaiseServerError("Составное задание TASK вложено в другое.");
      const std::string text = ProcessTask(copy, session_id, address, reply);
      if (text.rfind("error: ", 0) == 0) {
        error = text.substr(7);
      } else {
        const XmlElement sub_result = result.AppendCopy(ElementFromText(text, true));
        sub_result.SetAttribute("completed", "true");
      }
    } catch (const ENError& e) {
      error = ErrorReply(e).substr(7);
    }
    if (!error.empty()) {
      // The first failed sub-task ends the compound task; the rest are not run.
      const XmlElement failed = result.AppendChild(copy.Name());
      failed.SetAttribute("completed", "false");
      SetChildCData(failed, "errStr", error);
      NoteJobError("error: " + error, reply);
      break;
    }
  }
  return result.Xml();
}

std::string TTaskDispatcher::SessionTask(const XmlElement& task, const std::string& action,
                                         std::int64_t session_id, const std::string& address,
                                         TServerReply& reply) {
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
    if (anonymous && users_.AnonymousRefused()) {
      RaiseServerError("Анонимный вход запрещён настройками сервера.");
    }
    if (!users_.Verify(login, Attr(task, "PASSWORD"))) {
      RaiseServerError("Неверное имя пользователя или пароль.");
    }
    const TServerSession session =
        sessions_.Open(users_.CanonicalName(login), budget, work_date, !anonymous, address);
    reply.opened_session = session.id;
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
