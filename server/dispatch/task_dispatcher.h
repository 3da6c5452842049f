// The server's handling of protocol calls, independent of the front that received them: the task
// of a "job_process" call is checked, routed by its element and action (session tasks, the
// CLIENTUPDATE tasks of the release, the job heartbeat, the part-by-part transfers, data fetches,
// the demonstration tasks) and answered with the reply text, or with "error: " and an error
// document. The job calls start, watch, cancel and fetch the session's jobs; replies carry their
// data packets inline or by transfer. Never raises; safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/xml.h"
#include "server/jobs/job_engine.h"
#include "server/jobs/transfer_store.h"
#include "server/release/release_publisher.h"
#include "server/sessions/session_table.h"
#include "server/sessions/user_store.h"
#include "server/settings/server_settings.h"

namespace sarnol {

// One call as a front receives it: the call's name and session number and its arguments.
struct ServerCall {
  std::string method;  // "job_process", "job_start", "job_cancel", ...
  std::int64_t session_id = 0;
  std::string task;           // job_process, job_start
  std::string job_id;         // job_cancel, job_get_status, job_fetch
  std::string provider_name;  // get_metadata
  // The client's address, without its port; empty when the front does not know it (no caps per
  // address then).
  std::string address;
};

struct ServerReply {
  std::string text;        // the reply: XML text, or "error: " and an error document
  bool compress = false;   // the task asked for its reply compressed (zip_result)
  bool file_part = false;  // a part of a file, as base64: packed with the least effort
  bool failed = false;
  std::string summary;              // what was asked, for the request log: "CLIENTUPDATE get_file"
  std::string error;                // the error's short message, for the request log
  std::int64_t opened_session = 0;  // the session that a login of the call opened
};

class TaskDispatcher {
 public:
  // The deepest nesting of elements, and the most elements, that a task may have; a task beyond
  // either is refused unparsed (the parser spends some 100 bytes on every element).
  static constexpr std::size_t kMaxTaskDepth = 256;
  static constexpr std::size_t kMaxTaskElements = 1000000;

  // Raises ENError when the text of a task nests deeper or holds more elements than the limits
  // above, each raised by `margin` (a prefix of a text may end in half an element).
  static void CheckTaskShape(std::string_view text, std::size_t margin = 0);

  // The objects are shared with the front and must outlive the dispatcher. The dispatcher runs
  // the jobs and keeps the transfers; it hears of every session's end from the session table.
  TaskDispatcher(ReleasePublisher& releases, const UserStore& users, SessionTable& sessions,
                 const JobSettings& jobs = {});
  // Cancels the running jobs and waits for them.
  ~TaskDispatcher();
  TaskDispatcher(const TaskDispatcher&) = delete;
  TaskDispatcher& operator=(const TaskDispatcher&) = delete;

  ServerReply Dispatch(const ServerCall& call);

  // The digest that the client writes into TRUST_CODE: MD5 over the UTF-16LE text of the tag name
  // and the values of action, ID, VERSION, DOCUMENT_ID, DOCUMENTCLASS_ID and ref_name.
  static std::string TrustCode(const XmlElement& task);

  // Where a line about a job's end goes (the request log). Set before the first call.
  void SetNotice(JobEngine::Notice notice);
  JobEngine& Jobs() { return jobs_; }
  TransferStore& Transfers() { return transfers_; }

 private:
  // A task as its handler gets it: the task, the session and address of its call, and the reply,
  // whose flags, summary and error the handler may set.
  struct TaskCall {
    const XmlElement& task;
    std::int64_t session_id;
    const std::string& address;
    ServerReply& reply;
  };
  using TaskHandler = std::string (TaskDispatcher::*)(const TaskCall& call);
  // One entry of the table of tasks: the element, its action (empty: any action the element has
  // no entry of its own for), whether the caller's session must be open first, and the handler.
  struct TaskRoute {
    std::string_view element;
    std::string_view action;
    bool needs_session;
    TaskHandler handler;
  };
  using CallHandler = std::string (TaskDispatcher::*)(const ServerCall& call, ServerReply& reply);
  // One entry of the table of calls: the call's name and its handler.
  struct CallRoute {
    std::string_view method;
    CallHandler handler;
  };
  static std::span<const TaskRoute> TaskRoutes();
  static std::span<const CallRoute> CallRoutes();

  // The task of a call, checked and parsed.
  XmlElement ReadTask(const std::string& text);
  // A task routed by the table: its entry for the element and action, else the element's entry
  // for any action; a task that has neither is refused.
  std::string ProcessTask(const XmlElement& task, std::int64_t session_id,
                          const std::string& address, ServerReply& reply);

  // The calls.
  std::string ProcessCall(const ServerCall& call, ServerReply& reply);
  std::string MetadataCall(const ServerCall& call, ServerReply& reply);
  std::string StartCall(const ServerCall& call, ServerReply& reply);
  std::string StatusCall(const ServerCall& call, ServerReply& reply);
  std::string CancelCall(const ServerCall& call, ServerReply& reply);
  std::string FetchCall(const ServerCall& call, ServerReply& reply);
  // The job that a call of the caller's open session names, put in the reply's summary.
  std::int32_t CalledJob(const ServerCall& call, ServerReply& reply);

  // The tasks.
  // A compound task: its sub-tasks answered in order, each result marked completed="true", up to
  // the first that fails, answered completed="false" with its error document in errStr.
  // ignore_exception children apply to every sub-task.
  std::string CompoundTask(const TaskCall& call);
  std::string CheckSessionsCount(const TaskCall& call);
  std::string Login(const TaskCall& call);
  std::string Logout(const TaskCall& call);
  std::string CertificateLogin(const TaskCall& call);
  // An update runs on the release it began on, also when a newer one is published meanwhile.
  std::string ResourceDescription(const TaskCall& call);
  std::string CompareFiles(const TaskCall& call);
  std::string GetFile(const TaskCall& call);
  std::string HeartBeat(const TaskCall& call);
  std::string GetTransferPart(const TaskCall& call);
  std::string DropTransfer(const TaskCall& call);
  std::string DataSetFetch(const TaskCall& call);
  // A task meant to run as a job is answered at once; any other waits for its end.
  std::string DemoTask(const TaskCall& call);
  // Raises the error of a task the server does not handle.
  std::string Unsupported(const TaskCall& call);

  // Raises ENError when the task carries a TRUST_CODE that is not its digest.
  static void CheckTrustCode(const XmlElement& task);
  // Starts a demonstration task as a job of the session, started from the address.
  std::int32_t StartJob(const XmlElement& task, const ServerSession& session,
                        const std::string& address);
  // The reply to an ended job: its error, or its result with its packets (large ones opened as
  // transfers of the session).
  std::string OutcomeReply(const JobOutcome& outcome, std::int64_t session_id);
  // The caller's open session; raises ENError when there is none.
  ServerSession RequireSession(std::int64_t session_id);

  ReleasePublisher& releases_;
  const UserStore& users_;
  SessionTable& sessions_;
  const JobSettings job_settings_;
  TransferStore transfers_;
  JobEngine jobs_;  // declared last, so its threads end before the rest goes
};

}  // namespace sarnol
