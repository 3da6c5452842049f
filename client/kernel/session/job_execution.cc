#include "client/kernel/session/job_execution.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "client/kernel/base/strings.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/codecs/digests.h"
#include "client/kernel/session/error_handlers.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/session/task_protocol.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

// The live handlers, each with its serial (addresses of ended handlers are reused).
struct LiveEntry {
  std::uint64_t serial;
  std::unique_ptr<TJobResultHandler> handler;
};
using LiveList = std::vector<LiveEntry>;

// Created at first use and destroyed by DestroyLiveHandlers, not by the exit of the program,
// so that no handler ends after the session and the front end it would use: the holder itself is
// never destroyed.
std::unique_ptr<LiveList>& LiveHandlers() {
  static auto* const holder = new std::unique_ptr<LiveList>(std::make_unique<LiveList>());
  return *holder;
}

// Removes the handler from the live list, which destroys it; nothing when it is not there.
void RemoveLiveHandler(std::uint64_t serial) {
  LiveList* list = LiveHandlers().get();
  if (!list) return;
  const auto found = std::find_if(list->begin(), list->end(),
                                  [&](const LiveEntry& entry) { return entry.serial == serial; });
  if (found == list->end()) return;
  // Out of the list before it is destroyed, so that its destruction sees a consistent list.
  const std::unique_ptr<TJobResultHandler> removed = std::move(found->handler);
  list->erase(found);
}

// Only ever counts up, so a serial is not given out twice.
std::uint64_t g_next_serial = 1;

JobManagerAddJob& JobManagerEntry() {
  static JobManagerAddJob entry;
  return entry;
}

JobProgressDialog& InstalledJobProgressDialog() {
  static JobProgressDialog dialog;
  return dialog;
}

constexpr std::string_view kJobStarted = "job started:";
constexpr std::string_view kErrorPrefix = "error:";

// The text that the task digest covers: the tag name and six identifying attributes.
std::string TrustedText(const XmlElement& task) {
  static constexpr const char* kNames[] = {"action",           "ID",      "VERSION", "DOCUMENT_ID",
                                           "DOCUMENTCLASS_ID", "ref_name"};
  std::string text = task.Name();
  for (const char* name : kNames) {
    if (std::optional<std::string> value = task.Attribute(name)) text += *value;
  }
  return text;
}

}  // namespace

void SetJobManagerEntry(JobManagerAddJob add_job) {
  JobManagerEntry() = std::move(add_job);
}

void SetJobProgressDialog(JobProgressDialog show) {
  InstalledJobProgressDialog() = std::move(show);
}

TJobResultHandler::TJobResultHandler(XmlElement task, Window* parent_form, bool use_process_form,
                                     bool show_local_progress)
    : serial_(g_next_serial++),
      FTask(std::move(task)),
      FParentForm(parent_form),
      FUseProcessForm(use_process_form),
      FShowLocalProgress(show_local_progress) {
  const TNServer* server = NServer();
  FTask.SetAttribute("zip_result", server && server->ServerCompression() ? "1" : "0");
}

TJobResultHandler::~TJobResultHandler() = default;

TJobResultHandler* TJobResultHandler::Adopt(std::unique_ptr<TJobResultHandler> handler) {
  TJobResultHandler* raw = handler.get();
  if (!LiveHandlers()) LiveHandlers() = std::make_unique<LiveList>();
  LiveHandlers()->push_back({raw->serial_, std::move(handler)});
  return raw;
}

TJobResultHandler* TJobResultHandler::Create(XmlElement task, Window* parent_form,
                                             bool use_process_form, bool show_local_progress) {
  return Adopt(std::unique_ptr<TJobResultHandler>(
      new TJobResultHandler(std::move(task), parent_form, use_process_form, show_local_progress)));
}

TJobResultHandler* TJobResultHandler::Create(XmlElement task, TJobFinishedEvent on_job_finished,
                                             Window* parent_form, bool use_process_form,
                                             bool show_local_progress) {
  TJobResultHandler* handler =
      Create(std::move(task), parent_form, use_process_form, show_local_progress);
  handler->on_job_finished_ = std::move(on_job_finished);
  return handler;
}

TJobResultHandler* TJobResultHandler::Create(XmlElement task, TJobFinishedEventEx on_job_finished,
                                             Window* parent_form, bool use_process_form,
                                             bool show_local_progress) {
  TJobResultHandler* handler =
      Create(std::move(task), parent_form, use_process_form, show_local_progress);
  handler->on_job_finished_ex_ = std::move(on_job_finished);
  return handler;
}

void TJobResultHandler::AppendTrustedCode(const XmlElement& task) {
  task.SetAttribute("TRUST_CODE", DigestToHex(TextDigest(TrustedText(task))));
}

void TJobResultHandler::ExecJob(const XmlElement& task, std::string& result_data,
                                std::unique_ptr<ENError>& ex) {
  AppendTrustedCode(task);
  for (;;) {
    RunTaskText(task.Xml(), result_data, ex);
    if (!ex) return;
    // A failed question leaves no error behind.
    ScopeExit reset_error([&ex] { ex.reset(); });
    const bool again = AskReconnect(*ex);
    reset_error.Release();
    if (!again) return;
    ex.reset();
  }
}

// For callers without a place for the error: it is raised as an exception. A copy is thrown
// because the local pointer destroys the original.
void TJobResultHandler::ExecJob(const XmlElement& task, std::string& result_data) {
  std::unique_ptr<ENError> ex;
  ExecJob(task, result_data, ex);
  if (ex) throw ENError(*ex);
}

int TJobResultHandler::Run() {
  // From delivery on the handler may be destroyed at any moment: only these copies are used.
  const std::uint64_t serial = serial_;
  Window* const parent_form = FParentForm;
  const bool use_process_form = FUseProcessForm;
  const bool show_local_progress = FShowLocalProgress;
  const bool show_warnings_and_hints = FShowWarningsAndHints;
  // A handler whose outcome can no longer be delivered would stay in the list for good; the
  // guard is released once the job manager owns the delivery or the result is delivered.
  ScopeExit remove_handler([serial] { RemoveLiveHandler(serial); });
  {  // the reply and the error end before the guard runs
    std::string reply;
    std::unique_ptr<ENError> ex;
    ExecJob(FTask, reply, ex);
    if (!ex && reply.starts_with(kJobStarted)) {
      const std::int32_t job_id = StrToInt(std::string_view(reply).substr(kJobStarted.size()));
      const JobManagerAddJob& add_job = JobManagerEntry();
      if (!add_job) {
        throw Exception("Job " + std::to_string(job_id) +
                        " was started, but asynchronous jobs cannot be run: no job manager");
      }
      if (use_process_form && !InstalledJobProgressDialog()) {
        throw Exception("Job " + std::to_string(job_id) +
                        " was started, but its progress cannot be shown: no progress dialog");
      }
      add_job(job_id, [this](IExecXMLResult& result, std::unique_ptr<ENError>& error) {
        JobFinished(result, error);
      });
      remove_handler.Release();
      if (use_process_form &&
          InstalledJobProgressDialog()(parent_form, job_id, show_local_progress) == mrOk) {
        return -1;
      }
      return job_id;
    }
    DeliverResult(reply, ex, show_warnings_and_hints,
                  [this](IExecXMLResult& result, std::unique_ptr<ENError>& error) {
                    JobFinished(result, error);
                  });
    remove_handler.Release();
    return -1;
  }
}

void TJobResultHandler::MatchSubResults(const XmlElement& result_document,
                                        std::unique_ptr<ENError>& ex) {
  pugi::xml_node task = FTask.Node();
  pugi::xml_node sub_task = task.first_child();
  pugi::xml_node sub_result = result_document.Node().first_child();
  while (sub_task && sub_result) {
    if (sub_task.type() != pugi::node_element || sub_result.type() != pugi::node_element) {
      throw IntfCastError();
    }
    const std::string_view completed = sub_result.attribute("completed").value();
    if (completed == "true") {
      const pugi::xml_node next = sub_task.next_sibling();
      task.remove_child(sub_task);
      sub_task = next;
    } else {
      sub_task = sub_task.next_sibling();
    }
    if (completed == "false") {
      const Variant err_str =
          ReadElementValue(result_document.Wrap(sub_result), "errStr", XmlValueKind::kCData, true);
      ex = std::make_unique<ENError>(ENError::CreateFromServerResult(err_str.ToString()));
      return;
    }
    sub_result = sub_result.next_sibling();
  }
}

void TJobResultHandler::AskIgnore(std::unique_ptr<ENError>& ex) {
  // A registered checker takes care of the error: it is delivered as it is.
  if (IsErrorHandled(*ex)) return;
  TMsgDlgButtons buttons = MsgDlgButtons({mbYes, mbCancel});
  if (!ex->IgnoreParams().empty()) buttons |= MsgDlgButtons({mbYesToAll});
  const int answer = CurrentUserInterface().MessageDialog(
      mtConfirmation, ex->Msg() + "\r\nИгнорировать ?", "", buttons);
  if (answer == mrCancel) return;
  const bool yes_to_all = answer == mrYesToAll;
  bool any_code = false;
  for (const TIgnoreParams& param : ex->IgnoreParams()) {
    if (param.Code.empty()) continue;
    const XmlElement ignore = FTask.AppendChild("ignore_exception");
    ignore.SetAttribute("id", param.Code);
    if (!yes_to_all) ignore.SetAttribute("param", param.Param);
    any_code = true;
  }
  if (!any_code) {
    FTask.AppendChild("ignore_exception").SetAttribute("id", std::to_string(ex->Code()));
  }
  ex.reset();
  ReExecute();
}

void TJobResultHandler::JobFinished(IExecXMLResult& result, std::unique_ptr<ENError>& ex) {
  std::exception_ptr failure;
  try {
    if (!ex && FTask.Name() == "TASK") {
      const XmlElement document = result.getResultDocument();
      if (!document) throw ENError::Create("Ошибка обработки задания", -1);
      MatchSubResults(document, ex);
    }
    if (ex && ex->Ignorable()) AskIgnore(ex);
  } catch (...) {
    failure = std::current_exception();
  }
  // The handler ends here; after a re-execution both callbacks have moved to the new handler.
  const TJobFinishedEvent on_job_finished = std::move(on_job_finished_);
  const TJobFinishedEventEx on_job_finished_ex = std::move(on_job_finished_ex_);
  RemoveLiveHandler(serial_);
  if (failure) std::rethrow_exception(failure);
  if (on_job_finished) {
    on_job_finished(result.getResultText(), ex);
  } else if (on_job_finished_ex) {
    on_job_finished_ex(result, ex);
  }
}

void TJobResultHandler::ReExecute() {
  if (on_job_finished_) {
    TJobFinishedEvent callback = std::exchange(on_job_finished_, nullptr);
    RunJob(FTask, FParentForm, FUseProcessForm, std::move(callback));
  } else {
    TJobFinishedEventEx callback = std::exchange(on_job_finished_ex_, nullptr);
    RunJobEx(FTask, FParentForm, FUseProcessForm, true, std::move(callback));
  }
}

int RunJobEx(const XmlElement& task, Window* parent_form, bool use_process_form,
             bool show_warnings_and_hints, TJobFinishedEventEx on_job_finished) {
  if (!on_job_finished) throw AssertionFailure("Assertion failure", "JobResultHandler", 115);
  const bool show_local_progress = task.Attribute("show_local_progress") == "1";
  TJobResultHandler* handler = TJobResultHandler::Create(
      task, std::move(on_job_finished), parent_form, use_process_form, show_local_progress);
  handler->SetShowWarningsAndHints(show_warnings_and_hints);
  return handler->Run();
}

namespace {

// One exchange through send (which fills the reply), its failures and a reply beginning "error:"
// turned into the task's error.
template <class Send>
void RunExchange(Send send, std::string& reply, std::unique_ptr<ENError>& ex) {
  reply.clear();
  ex.reset();
  try {
    send(reply);
    if (reply.starts_with(kErrorPrefix)) {
      // "error:" and the one character after it (a blank) precede the error document.
      const std::u16string units = Utf8ToUtf16(reply);
      ex = std::make_unique<ENError>(ENError::CreateFromServerResult(
          units.size() > 7 ? Utf16ToUtf8(std::u16string_view(units).substr(7)) : std::string()));
    }
  } catch (const std::exception& e) {
    const auto* exception = dynamic_cast<const Exception*>(&e);
    const std::string message = exception ? exception->Message() : e.what();
    if (StartsWithStrLocale(message, "QEL-")) {
      ex = std::make_unique<ENError>(ENError::CreateFromServerResult(message));
    } else if (const auto* en_error = dynamic_cast<const ENError*>(&e)) {
      ex = std::make_unique<ENError>(ENError::Create(message, en_error->Code()));
    } else if (const auto* com_error = dynamic_cast<const OleSysError*>(&e)) {
      ex = std::make_unique<ENError>(ENError::Create(message, com_error->ErrorCode()));
    } else {
      ex = std::make_unique<ENError>(ENError::Create(message, -1));
    }
    // The system's own text of the failure stays with it for the boot log.
    if (exception && ex->LogDetail().empty()) ex->SetLogDetail(exception->LogDetail());
  }
}

}  // namespace

void RunTaskText(const std::string& task_text, std::string& reply, std::unique_ptr<ENError>& ex) {
  reply.clear();
  ex.reset();
  TNServer* server = NServer();
  if (!server) throw Exception("Server connection is not initialized");
  server->CheckInit();
  RunExchange([&](std::string& data) { server->ProcessJob(task_text, data); }, reply, ex);
}

std::string StampedTaskText(const XmlElement& task, bool server_compression) {
  task.SetAttribute("zip_result", server_compression ? "1" : "0");
  TJobResultHandler::AppendTrustedCode(task);
  return task.Xml();
}

void RunTaskTextConcurrently(const std::string& task_text, const RequestLimits& limits,
                             std::string& reply, std::unique_ptr<ENError>& ex,
                             std::vector<std::string>& try_notes) {
  const TNServer* server = NServer();
  if (!server) throw Exception("Server connection is not initialized");
  server->CheckInit();
  RunExchange(
      [&](std::string& data) {
        server->ProcessJobConcurrently(task_text, data, limits, try_notes);
      },
      reply, ex);
}

std::size_t LiveHandlerCount() {
  return LiveHandlers() ? LiveHandlers()->size() : 0;
}

void DestroyLiveHandlers() {
  // The list is out of reach before its handlers end, so that none of them finds it.
  LiveHandlers().reset();
}

}  // namespace sarnol
