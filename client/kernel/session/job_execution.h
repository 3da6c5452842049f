// The execution of server tasks. A TJobResultHandler owns one task element: it stamps it with
// zip_result and TRUST_CODE, sends it through the process-wide session, offers a lost connection
// for a retry, matches the sub-results of a compound task, asks whether to ignore an ignorable
// server error (and sends the rest of the task again), and delivers the outcome to its callback.
// Handlers live in one process-wide list from creation until their outcome is delivered.
// User-interface thread only, but for RunTaskTextConcurrently and StampedTaskText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/session/exec_xml_result.h"
#include "client/kernel/session/serv_intf.h"

namespace sarnol {

// A window of the front end (the owner of the progress dialog); opaque to the engine.
class Window;

// The text-result callback of a task: the result text and the task's error, whose ownership it
// receives (it may keep it, raise it, or clear it).
using TJobFinishedEvent =
    std::function<void(const std::string& result, std::unique_ptr<ENError>& ex)>;

// The job manager's entry point: registers a started job with the callback that receives its
// outcome. Installed by the job manager; without it an asynchronous job cannot be run.
using JobManagerAddJob =
    std::function<void(std::int32_t job_id, TJobFinishedEventEx on_job_finished)>;
void SetJobManagerEntry(JobManagerAddJob add_job);

// The progress dialog of a started job: shows it modally and returns its modal result (mrOk when
// the job finished or the user hid the dialog). Installed by the front end.
using JobProgressDialog =
    std::function<int(Window* parent_form, std::int32_t job_id, bool show_local_progress)>;
void SetJobProgressDialog(JobProgressDialog show);

class TJobResultHandler {
 public:
  // Each creates a handler in the live list (which owns it), writes zip_result on the task and
  // returns the handler.
  static TJobResultHandler* Create(XmlElement task, Window* parent_form, bool use_process_form,
                                   bool show_local_progress);
  static TJobResultHandler* Create(XmlElement task, TJobFinishedEvent on_job_finished,
                                   Window* parent_form, bool use_process_form,
                                   bool show_local_progress);
  static TJobResultHandler* Create(XmlElement task, TJobFinishedEventEx on_job_finished,
                                   Window* parent_form, bool use_process_form,
                                   bool show_local_progress);
  ~TJobResultHandler();
  TJobResultHandler(const TJobResultHandler&) = delete;
  TJobResultHandler& operator=(const TJobResultHandler&) = delete;

  bool ShowWarningsAndHints() const { return FShowWarningsAndHints; }
  void SetShowWarningsAndHints(bool value) { FShowWarningsAndHints = value; }

  // Writes TRUST_CODE: the upper-case hex MD5 of the UTF-16LE text made of the tag name and the
  // attributes action, ID, VERSION, DOCUMENT_ID, DOCUMENTCLASS_ID and ref_name.
  static void AppendTrustedCode(const XmlElement& task);
  // Stamps and sends the task, sending it again while the reconnect prompt says so; gives the
  // reply and the error (or none). An error of the prompt itself passes out.
  static void ExecJob(const XmlElement& task, std::string& result_data,
                      std::unique_ptr<ENError>& ex);
  // As above, raising the error.
  static void ExecJob(const XmlElement& task, std::string& result_data);

  // Sends the task and delivers its outcome: -1 once delivered (or the progress dialog closed with
  // OK), the job number while an asynchronous job runs on. The handler may be gone on return.
  int Run();
  // Moves the callback to a new handler for the same task element and runs it.
  void ReExecute();

 private:
  TJobResultHandler(XmlElement task, Window* parent_form, bool use_process_form,
                    bool show_local_progress);
  // Adds a new handler to the live list and returns it.
  static TJobResultHandler* Adopt(std::unique_ptr<TJobResultHandler> handler);
  // The outcome of the task: walks the sub-results of a compound task, asks about an ignorable
  // error, removes (destroys) the handler and calls its callback.
  void JobFinished(IExecXMLResult& result, std::unique_ptr<ENError>& ex);
  // The first failed sub-result of a compound task; removes the completed sub-tasks.
  void MatchSubResults(const XmlElement& result_document, std::unique_ptr<ENError>& ex);
  // Asks whether to ignore an ignorable error; on Yes marks the task and runs it again.
  void AskIgnore(std::unique_ptr<ENError>& ex);

  std::uint64_t serial_;  // identifies the handler in the live list
  XmlElement FTask;
  TJobFinishedEvent on_job_finished_;
  TJobFinishedEventEx on_job_finished_ex_;
  Window* FParentForm;
  bool FUseProcessForm;
  bool FShowLocalProgress;
  bool FShowWarningsAndHints = true;
};

// The usual entry point: runs the task with a result-object callback; ShowLocalProgress follows
// the task's show_local_progress="1". Raises AssertionFailure without a callback.
int RunJobEx(const XmlElement& task, Window* parent_form, bool use_process_form,
             bool show_warnings_and_hints, TJobFinishedEventEx on_job_finished);

// One exchange with the server through the process-wide session (which must be initialised):
// gives the reply and, for a reply beginning "error:" or any failure of sending, an ENError.
void RunTaskText(const std::string& task_text, std::string& reply, std::unique_ptr<ENError>& ex);
// The same from any thread with the given limits (TNServer::ProcessJobConcurrently): the line of
// each failed try goes to try_notes. Nothing but the transport is touched.
void RunTaskTextConcurrently(const std::string& task_text, const RequestLimits& limits,
                             std::string& reply, std::unique_ptr<ENError>& ex,
                             std::vector<std::string>& try_notes);
// The text a handler sends for a task: the task with zip_result (as the server compression says)
// and TRUST_CODE written on it. Touches nothing but the task.
std::string StampedTaskText(const XmlElement& task, bool server_compression);

// The number of handlers in the live list.
std::size_t LiveHandlerCount();
// Destroys the live list with the handlers still in it (program end).
void DestroyLiveHandlers();

}  // namespace sarnol
