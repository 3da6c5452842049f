// The server's handling of protocol calls, independent of the front that received them: the task
// of a "job_process" call is checked, routed by its element and action (session tasks, the
// CLIENTUPDATE tasks of the release, the job heartbeat, the part-by-part transfers, data fetches,
// the demonstration tasks) and answered with the reply text, or with "error: " and an error
// document. The job calls start, watch, cancel and fetch the session's jobs; replies carry their
// data packets inline or by transfer. Never raises; safe to call from many threads at once.
#pragma once

#include <cstdint>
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
struct TServerCall {
  std::string method;  // "job_process", "job_start", "job_cancel", ...
  std::int64_t session_id = 0;
  std::string task;           // job_process, job_start
  std::string job_id;         // job_cancel, job_get_status, job_fetch
  std::string provider_name;  // get_metadata
  // The client's address, without its port; empty when the front does not know it (no caps per
  // address then).
  std::string address;
};

struct TServerReply {
  std::string text;        // the reply: XML text, or "error: " and an error document
  bool compress = false;   // the task asked for its reply compressed (zip_result)
  bool file_part = false;  // a part of a file, as base64: packed with the least effort
  bool failed = false;
  std::string summary;              // what was asked, for the request log: "CLIENTUPDATE get_file"
  std::string error;                // the error's short message, for the request log
  std::int64_t opened_session = 0;  // the session that a login of the call opened
};

class TTaskDispatcher {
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
  TTaskDispatcher(TReleasePublisher& releases, const TUserStore& users, TSessionTable& sessions,
                  const TJobSettings& jobs = {});
  // Cancels the running jobs and waits for them.
  ~TTaskDispatcher();
  TTaskDispatcher(const TTaskDispatcher&) = delete;
  TTaskDispatcher& operator=(const TTaskDispatcher&) = delete;

  TServerReply Dispatch(const TServerCall& call);

  // The digest that the client writes into TRUST_CODE: MD5 over the UTF-16LE text of the tag name
  // and the values of action, ID, VERSION, DOCUMENT_ID, DOCUMENTCLASS_ID and ref_name.
  static std::string TrustCode(const XmlElement& task);

  // Where a line about a job's end goes (the request log). Set before the first call.
  void SetNotice(TJobEngine::Notice notice);
  TJobEngine& Jobs() { return jobs_; }
  TTransferStore& Transfers() { return transfers_; }

 private:
  // The task of a call, checked and parsed.
  XmlElement ReadTask(const std::string& text);
  std::string ProcessTask(const XmlElement& task, std::int64_t session_id,
                          const std::string& address, TServerReply& reply);
  std::string JobCall(const TServerCall& call, TServerReply& reply);
  // A compound task: its sub-tasks answered in order, each result marked completed="true", up to
  // the first that fails, answered completed="false" with its error document in errStr.
  // ignore_exception children apply to every sub-task.
  std::string CompoundTask(const XmlElement& task, std::int64_t session_id,
                           const std::string& address, TServerReply& reply);
  // Raises ENError when the task carries a TRUST_CODE that is not its digest.
  static void CheckTrustCode(const XmlElement& task);
  // Starts a demonstration task as a job of the session, started from the address.
  std::int32_t StartJob(const XmlElement& task, const TServerSession& session,
                        const std::string& address);
  // The reply to an ended job: its error, or its result with its packets (large ones opened as
  // transfers of the session).
  std::string OutcomeReply(const TJobOutcome& outcome, std::int64_t session_id);
  std::string TransferTask(const XmlElement& task, const std::string& action,
                           std::int64_t session_id, TServerReply& reply);
  std::string SessionTask(const XmlElement& task, const std::string& action,
                          std::int64_t session_id, const std::string& address, TServerReply& reply);
  // The caller's open session; raises ENError when there is none.
  TServerSession RequireSession(std::int64_t session_id);

  TReleasePublisher& releases_;
  const TUserStore& users_;
  TSessionTable& sessions_;
  const TJobSettings job_settings_;
  TTransferStore transfers_;
  TJobEngine jobs_;  // declared last, so its threads end before the rest goes
};

}  // namespace sarnol
