/*
 * Turns a call into reply text by up to two table lookups: the method in CallRoutes and, for
 * job_process, the task's element and action in TaskRoutes. Handlers raise ENError for whatever
 * the client should read, and Dispatch makes the error reply from it. Demo tasks run as jobs in
 * jobs_; their result goes out at once or is fetched later, with large packets left in transfers_
 * for the client to read in parts. Jobs, transfers and update state belong to a session number and
 * are dropped together by the handler that the constructor sets.
 */
#include "server/dispatch/task_dispatcher.h"

#include <algorithm>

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
void NoteJobError(const std::string& text, ServerReply& reply) {
  // The prefix counts only at the very start of the text; its 7 characters are cut off to leave
  // the error document that ENError reads.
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

TaskDispatcher::TaskDispatcher(ReleasePublisher& releases, const UserStore& users,
                               SessionTable& sessions, const JobSettings& jobs)
    : releases_(releases),
      users_(users),
      sessions_(sessions),
      job_settings_(jobs),
      transfers_(jobs.max_transfers_per_session),
      jobs_(jobs.limits) {
  // The three owners of per-session state are emptied in one place, so anything new that is kept
  // per session needs its line here. The handler captures this, which is why the destructor has to
  // remove it.
  sessions_.SetClosedHandler([this](std::int64_t id) {
    jobs_.DropSession(id);
    transfers_.DropSession(id);
    releases_.EndSession(id);
  });
}

TaskDispatcher::~TaskDispatcher() {
  // The session table is only referenced and may outlive the dispatcher; a session closed
  // afterwards would otherwise call into destroyed members.
  sessions_.SetClosedHandler({});
}

void TaskDispatcher::SetNotice(JobEngine::Notice notice) {
  jobs_.SetNotice(std::move(notice));
}

void TaskDispatcher::CheckTaskShape(std::string_view text, std::size_t margin) {
  // The scan receives the same widened limits that are compared below, so the two must change
  // together. A task exactly at a limit passes. The margin shifts both limits, but the messages
  // name the plain ones.
  const TaskShape shape = ScanTaskShape(text, kMaxTaskDepth + margin, kMaxTaskElements + margin);
  if (shape.depth > kMaxTaskDepth + margin) {
    RaiseServerError("Задание вложено слишком глубоко: больше " + std::to_string(kMaxTaskDepth) +
                     " уровней элементов.");
  }
  if (shape.elements > kMaxTaskElements + margin) {
    RaiseServerError("Задание слишком велико: больше " + std::to_string(kMaxTaskElements) +
                     " элементов.");
  }
}

std::string TaskDispatcher::TrustCode(const XmlElement& task) {
  // The client's own stamp, on a copy that holds only what the stamp reads.
  const XmlElement copy = ElementFromText("<" + task.Name() + "/>", true);
  // An attribute that the task lacks stays absent on the copy instead of becoming empty, so the
  // stamp is computed from the same set of attributes as the task has.
  for (const char* name :
       {"action", "ID", "VERSION", "DOCUMENT_ID", "DOCUMENTCLASS_ID", "ref_name"})
    if (const std::optional<std::string> value = task.Attribute(name))
      copy.SetAttribute(name, *value);
  TJobResultHandler::AppendTrustedCode(copy);
  return Attr(copy, "TRUST_CODE");
}

std::span<const TaskDispatcher::CallRoute> TaskDispatcher::CallRoutes() {
  // The array is static because the returned span only points to it and is used after this method
  // has ended.
  static constexpr CallRoute kRoutes[] = {
      {"job_process", &TaskDispatcher::ProcessCall},
      {"job_start", &TaskDispatcher::StartCall},
      {"job_cancel", &TaskDispatcher::CancelCall},
      {"job_get_status", &TaskDispatcher::StatusCall},
      {"job_fetch", &TaskDispatcher::FetchCall},
      {"get_metadata", &TaskDispatcher::MetadataCall},
  };
  return kRoutes;
}

std::span<const TaskDispatcher::TaskRoute> TaskDispatcher::TaskRoutes() {
  // An empty action stands for any action that has no entry of its own. The flag makes ProcessTask
  // require a session before the handler runs. It is false for TASK, whose sub-tasks come back
  // through ProcessTask and are checked one by one, and for DEMO, whose handler calls
  // RequireSession itself because it needs the session's data.
  static constexpr TaskRoute kRoutes[] = {
      {"TASK", "", false, &TaskDispatcher::CompoundTask},
      {"SESSIONPROVIDER", "check_sessions_count", false, &TaskDispatcher::CheckSessionsCount},
      {"SESSIONPROVIDER", "login", false, &TaskDispatcher::Login},
      {"SESSIONPROVIDER", "logout", false, &TaskDispatcher::Logout},
      {"SESSIONPROVIDER", "crtlogin", false, &TaskDispatcher::CertificateLogin},
      {"PUBLIC", "verify_cert", false, &TaskDispatcher::CertificateLogin},
      {"CLIENTUPDATE", "get_resource_description", true, &TaskDispatcher::ResourceDescription},
      {"CLIENTUPDATE", "compare_files", true, &TaskDispatcher::CompareFiles},
      {"CLIENTUPDATE", "get_file", true, &TaskDispatcher::GetFile},
      {"CLIENTUPDATE", "", true, &TaskDispatcher::Unsupported},
      {"HEART_BEAT", "touch", true, &TaskDispatcher::HeartBeat},
      {"STOREDATAONCLIENTINFILEPROCESSOR", "getPart", true, &TaskDispatcher::GetTransferPart},
      {"STOREDATAONCLIENTINFILEPROCESSOR", "dropPart", true, &TaskDispatcher::DropTransfer},
      {"STOREDATAONCLIENTINFILEPROCESSOR", "", true, &TaskDispatcher::Unsupported},
      {"DATASETFETCH", "fetch", true, &TaskDispatcher::DataSetFetch},
      {kDemoTaskElement, "", false, &TaskDispatcher::DemoTask},
  };
  return kRoutes;
}

// The reply is filled in as the handler goes along, so a call that fails midway keeps the summary
// and the flags set so far. Text from an ENError reaches the client; any other exception is
// recorded in reply.error, and the client gets only the general message with code -1.
ServerReply TaskDispatcher::Dispatch(const ServerCall& call) {
  ServerReply reply;
  reply.summary = call.method;
  try {
    const std::span<const CallRoute> routes = CallRoutes();
    const auto route = std::ranges::find(routes, std::string_view(call.method), &CallRoute::method);
    if (route == routes.end())
      RaiseServerError("Неизвестный вызов сервера: \"" + call.method + "\".");
    reply.text = (this->*route->handler)(call, reply);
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

std::string TaskDispatcher::ProcessCall(const ServerCall& call, ServerReply& reply) {
  const XmlElement task = ReadTask(call.task);
  reply.summary = task.Name() + " " + Attr(task, "action");
  // These flags are set before the task runs and so also hold for its failure. AnswerHttpCall
  // reads them afterwards to decide whether, and with what effort, to pack the text.
  reply.compress = Attr(task, "zip_result") == "1";
  reply.file_part = task.Name() == "CLIENTUPDATE" && Attr(task, "action") == "get_file";
  return ProcessTask(task, call.session_id, call.address, reply);
}

// Returns a copy, so the caller can go on using the session's data even if the session is closed
// in the meantime.
ServerSession TaskDispatcher::RequireSession(std::int64_t session_id) {
  const std::optional<ServerSession> session = sessions_.Touch(session_id);
  if (!session)
    RaiseServerError("Сессия не открыта или закрыта сервером. Войдите в систему заново.");
  return *session;
}

XmlElement TaskDispatcher::ReadTask(const std::string& text) {
  // Checked before parsing: the parser would build every element of a deeper task first.
  CheckTaskShape(text);
  try {
    // A parser failure is raised again as an ENError, since Dispatch would hide any other
    // exception behind the general message and the client would not learn that its XML is wrong.
    return ElementFromText(text, true);
  } catch (const Exception& e) {
    throw ENError::CreateAlter("Неверное XML задание.", e.Message());
  }
}

std::int32_t TaskDispatcher::StartJob(const XmlElement& task, const ServerSession& session,
                                      const std::string& address) {
  // Comes first so that a wrong attribute raises before a job exists. The zip_result flag passed
  // below is kept with the job, because the later job_fetch call carries no task to read it from.
  JobEngine::Task run = MakeDemoTask(task, job_settings_.demo);
  return jobs_.Start({session.id, session.user_name, address},
                     task.Name() + " " + Attr(task, "action"), Attr(task, "zip_result") == "1",
                     std::move(run));
}

// A failed job's error text is returned as it is, and a result without packets is returned as its
// plain document. Otherwise files_for_transfer lists the packets in their order, small ones as
// Base64 inside the reply and larger ones by a transfer number. The outcome is only read here,
// which lets FetchCall put it back whole after a failure.
std::string TaskDispatcher::OutcomeReply(const JobOutcome& outcome, std::int64_t session_id) {
  if (outcome.failed) return outcome.error_reply;
  const XmlElement root = ElementFromText(outcome.result, true);
  if (outcome.packets.empty()) return root.Xml();
  std::vector<std::shared_ptr<const std::string>> large;
  // This test and the one in the loop below must stay the same: transfer_ids has entries for the
  // large packets only and is used up in order. With packets of small, large, small, the middle
  // one takes transfer_ids[0]. A packet of exactly the limit goes inline.
  for (const JobPacket& packet : outcome.packets)
    if (packet.bytes->size() > job_settings_.inline_packet_size) large.push_back(packet.bytes);
  const std::vector<std::string> transfer_ids = transfers_.Open(session_id, large);
  const XmlElement files = root.AppendChild("files_for_transfer");
  std::size_t next_transfer = 0;
  for (const JobPacket& packet : outcome.packets) {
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

std::string TaskDispatcher::GetTransferPart(const TaskCall& call) {
  const std::string id = Attr(call.task, "file_transfer_id");
  const XmlElement root = ElementFromText("<STOREDATAONCLIENTINFILEPROCESSOR/>", true);
  root.SetAttribute("file_transfer_id", id);
  long long from = 0;
  long long length = 0;
  // Offsets count from 1, so the first byte is from="1" and 0 is refused. Rejecting smaller values
  // also keeps the casts below from turning a negative number into a huge one.
  if (!TryStrToInt64(Attr(call.task, "from"), from) || from < 1) {
    RaiseServerError("Неверное значение атрибута from: \"" + Attr(call.task, "from") + "\"");
  }
  if (!TryStrToInt64(Attr(call.task, "length"), length) || length < 1) {
    RaiseServerError("Неверное значение атрибута length: \"" + Attr(call.task, "length") + "\"");
  }
  const std::string part = transfers_.Part(call.session_id, id, static_cast<std::uint64_t>(from),
                                           static_cast<std::uint64_t>(length));
  // Marks the reply as a part of a file, for which AnswerHttpCall chooses the fastest packing.
  call.reply.file_part = true;
  root.SetAttribute("from", std::to_string(from));
  // The length counts the raw bytes, not their Base64 form, which is about a third longer. An
  // empty part is answered with 0 and no CDATA section.
  root.SetAttribute("file_body_part_length", std::to_string(part.size()));
  if (!part.empty()) {
    std::string text;
    AppendBase64(part, text);
    root.AppendCData(text);
  }
  return root.Xml();
}

std::string TaskDispatcher::DropTransfer(const TaskCall& call) {
  const std::string id = Attr(call.task, "file_transfer_id");
  const XmlElement root = ElementFromText("<STOREDATAONCLIENTINFILEPROCESSOR/>", true);
  root.SetAttribute("file_transfer_id", id);
  transfers_.Drop(call.session_id, id);
  return root.Xml();
}

std::string TaskDispatcher::MetadataCall(const ServerCall& call, ServerReply& reply) {
  RequireSession(call.session_id);
  reply.summary = call.method + " " + call.provider_name;
  return DemoMetadataReply(call.provider_name);
}

// The task passes the same stamp check as in ProcessTask, which this call bypasses. Only DEMO
// tasks can run in the background; the others are answered directly by job_process.
std::string TaskDispatcher::StartCall(const ServerCall& call, ServerReply& reply) {
  const ServerSession session = RequireSession(call.session_id);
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

// The common start of the status, cancel and fetch calls. The session is required before the
// number is read, and the callers pass the session along with the number to jobs_.
std::int32_t TaskDispatcher::CalledJob(const ServerCall& call, ServerReply& reply) {
  RequireSession(call.session_id);
  const std::int32_t id = JobNumber(call.job_id);
  reply.summary = call.method + " " + std::to_string(id);
  return id;
}

std::string TaskDispatcher::StatusCall(const ServerCall& call, ServerReply& reply) {
  const std::int32_t id = CalledJob(call, reply);
  const JobProgress p = jobs_.Status(call.session_id, id);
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

std::string TaskDispatcher::CancelCall(const ServerCall& call, ServerReply& reply) {
  const std::int32_t id = CalledJob(call, reply);
  // A job that was not cancelled is no error: the client gets ok="0" and the call itself succeeds.
  const bool cancelled = jobs_.Cancel(call.session_id, id);
  const XmlElement root = ElementFromText("<job_cancel/>", true);
  root.SetAttribute("job_id", std::to_string(id));
  root.SetAttribute("ok", cancelled ? "1" : "0");
  return root.Xml();
}

std::string TaskDispatcher::FetchCall(const ServerCall& call, ServerReply& reply) {
  const std::int32_t id = CalledJob(call, reply);
  // The job is forgotten once its reply is made; kept when the reply cannot be.
  JobOutcome outcome = jobs_.Take(call.session_id, id);
  reply.compress = outcome.compress;
  // Any failure while the reply is built, of whatever type, returns the outcome to the engine
  // before the exception goes on to Dispatch, so that the client can fetch the job again.
  try {
    std::string text = OutcomeReply(outcome, call.session_id);
    NoteJobError(text, reply);
    return text;
  } catch (...) {
    jobs_.Restore(call.session_id, id, std::move(outcome));
    throw;
  }
}

void TaskDispatcher::CheckTrustCode(const XmlElement& task) {
  // The client stamps every task; a stamp that does not fit the task means it was changed.
  if (const std::optional<std::string> code = task.Attribute("TRUST_CODE");
      code && *code != TrustCode(task)) {
    RaiseServerError("Неверный код подтверждения задания " + task.Name() + ".");
  }
}

std::string TaskDispatcher::ProcessTask(const XmlElement& task, std::int64_t session_id,
                                        const std::string& address, ServerReply& reply) {
  CheckTrustCode(task);
  const std::string tag = task.Name();
  const std::string action = Attr(task, "action");
  const TaskRoute* route = nullptr;
  // An exact action wins wherever it stands in the table; an entry with an empty action is only
  // remembered while the search goes on. CLIENTUPDATE with compare_files reaches CompareFiles,
  // with an unknown action it falls to Unsupported after the session check, and DEMO with action
  // report is found through its empty entry.
  for (const TaskRoute& entry : TaskRoutes()) {
    if (entry.element != tag) continue;
    if (entry.action == action) {
      route = &entry;
      break;
    }
    if (entry.action.empty()) route = &entry;
  }
  const TaskCall call{task, session_id, address, reply};
  if (!route) return Unsupported(call);
  if (route->needs_session) RequireSession(session_id);
  return (this->*route->handler)(call);
}

std::string TaskDispatcher::Unsupported(const TaskCall& call) {
  RaiseServerError("Задание не поддерживается сервером: " + call.task.Name() + " action=\"" +
                   Attr(call.task, "action") + "\".");
}

std::string TaskDispatcher::ResourceDescription(const TaskCall& call) {
  // Begins an update for the session, while CompareFiles and GetFile work with the release that
  // the publisher gives for that session. EndSession, called from the constructor's handler, is
  // the counterpart.
  return releases_.BeginUpdate(call.session_id)->ResourceDescription();
}

std::string TaskDispatcher::CompareFiles(const TaskCall& call) {
  return releases_.OfSession(call.session_id)->CompareFiles(call.task);
}

std::string TaskDispatcher::GetFile(const TaskCall& call) {
  return releases_.OfSession(call.session_id)->GetFile(call.task);
}

std::string TaskDispatcher::HeartBeat(const TaskCall&) {
  // The useful work is already done: the route needs a session, so ProcessTask has called Touch on
  // it before this fixed answer.
  return "<HEART_BEAT/>";
}

std::string TaskDispatcher::DataSetFetch(const TaskCall& call) {
  return DemoFetchReply(call.task);
}

std::string TaskDispatcher::DemoTask(const TaskCall& call) {
  const std::int32_t id = StartJob(call.task, RequireSession(call.session_id), call.address);
  // Only the presence of timeout matters here, not its value. The answer is then plain text such
  // as "job started:7" instead of XML, and the client fetches the result later by that number.
  // Without the attribute the call blocks in Wait until the job has ended.
  if (call.task.HasAttribute("timeout")) return "job started:" + std::to_string(id);
  jobs_.Wait(call.session_id, id);
  std::string text = OutcomeReply(jobs_.Take(call.session_id, id), call.session_id);
  NoteJobError(text, call.reply);
  return text;
}

// Runs the sub-tasks one after another through ProcessTask and collects their answers below one
// TASK element. If the second of three fails, the result holds the first with completed="true" and
// the second with completed="false" and its error, and the third does not appear. An ENError from
// a sub-task stays inside the result; other exceptions end the whole call in Dispatch.
std::string TaskDispatcher::CompoundTask(const TaskCall& call) {
  const XmlElement& task = call.task;
  std::vector<XmlElement> sub_tasks;
  std::vector<XmlElement> ignored;
  for (const XmlElement& child : task.ChildElements())
    (child.Name() == "ignore_exception" ? ignored : sub_tasks).push_back(child);
  if (sub_tasks.empty()) RaiseServerError("Составное задание TASK без подзаданий.");
  const XmlElement result = ElementFromText("<TASK/>", true);
  for (const XmlElement& sub_task : sub_tasks) {
    // A copy of its own, answered at once, with the errors the compound task ignores.
    const XmlElement copy = ElementFromText(sub_task.Xml(), true);
    // With timeout left in, a DEMO sub-task would answer with plain text that cannot be parsed
    // below. The stamp still fits the changed copy, because TrustCode reads neither this attribute
    // nor the child elements.
    copy.RemoveAttribute("timeout");
    for (const XmlElement& ignore : ignored) copy.AppendCopy(ignore);
    std::string error;
    try {
      // Raised inside the try block, so a nested TASK counts as a failed sub-task and the results
      // of those before it are kept.
      if (copy.Name() == "TASK") RaiseServerError("Составное задание TASK вложено в другое.");
      const std::string text = ProcessTask(copy, call.session_id, call.address, call.reply);
      if (text.rfind("error: ", 0) == 0) {
        error = text.substr(7);
      } else {
        const XmlElement sub_result = result.AppendCopy(ElementFromText(text, true));
        sub_result.SetAttribute("completed", "true");
      }
    } catch (const ENError& e) {
      // ErrorReply puts "error: " before the document; it is cut off here as in the branch above,
      // so errStr has one form for raised and for returned errors.
      error = ErrorReply(e).substr(7);
    }
    if (!error.empty()) {
      // The first failed sub-task ends the compound task; the rest are not run.
      const XmlElement failed = result.AppendChild(copy.Name());
      failed.SetAttribute("completed", "false");
      SetChildCData(failed, "errStr", error);
      // The call is answered with a regular TASK document, so this is what marks the reply as
      // failed. The prefix is put back because NoteJobError looks for it.
      NoteJobError("error: " + error, call.reply);
      break;
    }
  }
  return result.Xml();
}

std::string TaskDispatcher::CheckSessionsCount(const TaskCall& call) {
  const std::string login = Attr(call.task, "LOGIN");
  // Anonymous sessions are many at once (every updater opens one): they never clash.
  const bool exists = !SameText(login, UserStore::kAnonymousUser) && users_.HasUser(login) &&
                      sessions_.UserHasSession(login);
  return SessionReply(
      {{"session_already_exists", exists ? "1" : "0"}, {"can_overwrite_session", "1"}});
}

std::string TaskDispatcher::Login(const TaskCall& call) {
  const XmlElement& task = call.task;
  const std::string login = Attr(task, "LOGIN");
  const bool anonymous = SameText(login, UserStore::kAnonymousUser);
  // The request's form is checked first: a new password, a budget that is no number or an
  // unreadable date is refused before the password is verified or a session opened.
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
  } catch (const ConvertError&) {
    RaiseServerError("Неверное значение атрибута CURDATE: \"" + Attr(task, "CURDATE") + "\"");
  }
  // Tested before Verify, so that a refused anonymous login gets its own message instead of the
  // one about a wrong name or password.
  if (anonymous && users_.AnonymousRefused()) {
    RaiseServerError("Анонимный вход запрещён настройками сервера.");
  }
  if (!users_.Verify(login, Attr(task, "PASSWORD"))) {
    RaiseServerError("Неверное имя пользователя или пароль.");
  }
  const ServerSession session =
      sessions_.Open(users_.CanonicalName(login), budget, work_date, !anonymous, call.address);
  // Hands the new number to whoever called Dispatch, without the need to parse it out of the reply
  // text.
  call.reply.opened_session = session.id;
  return SessionReply({{"SESSION_ID", std::to_string(session.id)}});
}

std::string TaskDispatcher::Logout(const TaskCall& call) {
  long long id = 0;
  // Only the caller's own session can be closed.
  if (!TryStrToInt64(Attr(call.task, "SESSION_ID"), id) || id != call.session_id ||
      !sessions_.Close(id)) {
    RaiseServerError("Сессия не найдена: " + Attr(call.task, "SESSION_ID"));
  }
  return SessionReply({});
}

// Serves both crtlogin and verify_cert. Without their routes these tasks would end in the general
// message about an unsupported task, which does not mention certificates.
std::string TaskDispatcher::CertificateLogin(const TaskCall&) {
  RaiseServerError("Вход по сертификату не поддерживается сервером.");
}

}  // namespace sarnol
