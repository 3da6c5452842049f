// TNServer, the one session with the application server: it holds the transport chosen by the
// connection file, the identity of the open session and its flags, guards the order of
// initialise, open, close and done, and forwards every task and job call to the transport.
// Used from the user-interface thread only, but for ProcessJobConcurrently, which the server
// update's workers call at once; errors of the transport pass through unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/kernel/base/variant.h"
#include "client/kernel/session/serv_intf.h"
#include "client/platform/runtime/date_time.h"

namespace sarnol {

class IniFile;
struct TNServerJobStatus;
struct TNServerMetadata;

// A currency amount: a 64-bit integer scaled by 10000.
using CurrencyValue = std::int64_t;

// Creates a transport from an explicit connection-parameter object, or from the connection file
// when ini is null.
using TransportFactory = std::function<ComPtr<IServIntf>(const IniFile* ini)>;
// Makes a transport available under its mode name ("CORBA" or "HTTP"); an empty factory removes
// it. The HTTP transport is available from the start; until a mode has a transport, choosing it is
// an error.
void RegisterTransport(const std::string& mode, TransportFactory factory);
// Makes the built-in transports (HTTP, CORBA) available again under their own modes.
void RegisterDefaultTransports();
// Enters a transport linked into the program as a built-in one and makes it available; called
// by the transport's own library while the program loads (its result initialises a static).
bool RegisterBuiltInTransport(const std::string& mode, TransportFactory factory);

// The defaults of the connection file's limits (section SERVER): UpdateTimeout, the seconds
// without a byte after which a request of the update fails; MaxReplySize, the megabytes a reply may
// take. TaskTimeout, the same wait for every other task, has no limit (0) by default.
inline constexpr std::int32_t kDefaultUpdateTimeoutSec = 120;
// The tries of one of the update's reads (the resource description, compare_files, get_file)
// that fails before any byte of its reply arrived, all within UpdateTimeout.
inline constexpr std::int32_t kUpdateReadTries = 3;
inline constexpr std::int64_t kDefaultMaxReplySizeMB = 256;
// ParallelRequests: how many of the update's file requests may be in flight at once.
inline constexpr std::int32_t kDefaultParallelRequests = 16;
inline constexpr std::int32_t kMaxParallelRequests = 16;

class TNServer {
 public:
  TNServer();
  // Closes the session (a failed logout is logged, not raised) and releases the transport.
  virtual ~TNServer();
  TNServer(const TNServer&) = delete;
  TNServer& operator=(const TNServer&) = delete;

  // The transport name, upper-cased: "ServerMode" of section SERVER of ini, or of the connection
  // file when ini is null.
  static std::string GetServerMode(const IniFile* ini);

  // Done, then uses the transport.
  void Init(ComPtr<IServIntf> intf);
  // Creates the transport of the server mode ("HTTP", else "CORBA") and reads the flags
  // ClientCompression, ServerCompression and Interactive (absent or empty means true, otherwise
  // true only for "TRUE" in any case) from ini, or from the connection file when ini is null,
  // with the limits TaskTimeout, UpdateTimeout and MaxReplySize (a value that is no
  // non-negative integer counts as absent) and ParallelRequests (one that is no integer from 1 to
  // kMaxParallelRequests counts as absent).
  // Raises when the mode's transport is not available; the session is then left as it was.
  void Init(const IniFile* ini);
  // Close(false), then releases the transport.
  void Done();

  // Raise Exception "Server connection is not initialized", "Server connection not active" and
  // "Server connection already active".
  void CheckInit() const;
  void CheckActive() const;
  void CheckInactive() const;

  // Session actions. A login requires an inactive session, initialises from the connection file
  // when needed, connects the transport, checks for an open session of the user (asking whether
  // to replace it), logs in and hands the session number to the transport; on any failure the
  // transport is disconnected and the error passes on.
  void Open(const std::string& user_name, const std::string& password, std::int64_t budget_id,
            TDateTime work_date);
  // As above; a non-empty new password changes the user's password at login.
  void Open(const std::string& user_name, const std::string& password,
            const std::string& new_password, std::int64_t budget_id, TDateTime work_date);
  void OpenCert(const std::string& user_name, const std::string& key_phrase,
                const std::string& signed_phrase, const std::string& cert_sn,
                const std::string& cert_issuer_sn, const std::string& cert_encoded_blob,
                std::int64_t budget_id, TDateTime work_date);
  // Keeps an open anonymous session ("nobody"); replaces any other session by one.
  void OpenNoBody();
  // Logs out (a failure goes to the boot log), disconnects and leaves the session inactive; the
  // first error is raised only when raise_mode is set.
  void Close(bool raise_mode);
  // Initialises from the connection file of the design-time folder, or from a local CORBA endpoint
  // when there is none there.
  void InitForDesign();
  // Closes, initialises for design when needed and logs in with the design-time account.
  void OpenForDesign();

  // The interactive lock: while it is held the reconnect question is not asked.
  void DisableInteractive() { ++FInteractiveLockCount; }
  void EnableInteractive() { --FInteractiveLockCount; }
  std::int32_t InteractiveLockCount() const { return FInteractiveLockCount; }

  // The limits of every task (TaskTimeout, MaxReplySize), and those of the update's own requests:
  // UpdateTimeout, and the smaller of MaxReplySize and max_reply_size when that is not 0. The
  // update's reads are tried kUpdateReadTries times when no byte of the reply arrived.
  const RequestLimits& TaskLimits() const { return task_limits_; }
  RequestLimits UpdateLimits(std::uint64_t max_reply_size = 0) const;
  RequestLimits UpdateReadLimits(std::uint64_t max_reply_size = 0) const;
  // The limits of the calls that follow, handed to the transport (Init hands it TaskLimits).
  const RequestLimits& CurrentRequestLimits() const { return limits_; }
  void SetRequestLimits(const RequestLimits& limits);
  // How many of the update's file requests may be in flight at once (1: one after another).
  std::int32_t ParallelRequests() const { return parallel_requests_; }

  // Task and job calls; each requires an initialised session. ProcessJob sends the task again
  // as the limits' tries allow (serv_intf.h), with a boot-log line for each failed try but the
  // last, and raises the last failure; the other calls are sent once.
  void ProcessJob(const std::string& task, std::string& data);
  // ProcessJob with the given limits, callable from any thread while the session stays open and
  // unchanged (the transport serves concurrent calls, serv_intf.h): the limits are the calling
  // thread's, the pauses between tries are slept, and the line of each failed try goes to
  // try_notes instead of the boot log. Neither the user interface nor the session's state is
  // touched.
  void ProcessJobConcurrently(const std::string& task, std::string& data,
                              const RequestLimits& limits,
                              std::vector<std::string>& try_notes) const;
  std::int32_t StartJob(const std::string& task);
  bool CancelJob(std::int32_t job_id);
  void GetJobStatus(std::int32_t job_id, TNServerJobStatus& data);
  void FetchJob(std::int32_t job_id, std::string& data);
  void GetMetadata(const std::string& provider_name, TNServerMetadata& data);
  // One page of a data provider's rows: a two-dimensional array of texts indexed [field][row].
  // Every list argument is a one-dimensional array of values, or empty.
  Variant Fetch(const std::string& provider_name, const Variant& param_names,
                const Variant& param_values, const Variant& fields,
                const Variant& index_field_names, const Variant& index_field_values,
                std::int32_t max_rows, const Variant& head_fields, Variant& header, bool& finished,
                CurrencyValue& data_version, std::int32_t& record_count, Variant& deleted_records);

  bool Initialized() const { return static_cast<bool>(FIntf); }
  bool Active() const { return FActive; }
  std::int64_t SessionID() const { return FSessionID; }
  const std::string& UserName() const { return FUserName; }
  std::int64_t Budget_ID() const { return FBudget_ID; }
  TDateTime WorkDate() const { return FWorkDate; }
  bool Interactive() const { return FInteractive; }
  void SetInteractive(bool value) { FInteractive = value; }
  bool ClientCompression() const { return FClientCompression; }
  bool ServerCompression() const { return FServerCompression; }
  // GetConnectionMode of the transport; empty when not initialised.
  std::string ConnectionMode() const;

 private:
  // The session check before a login: asks whether to replace an open session of the user.
  void CheckSessions(const std::string& login, const std::string& cert_sn,
                     const std::string& cert_issuer_sn);
  // Sends the logout of the open session; a failure is written to the boot log and raised.
  void Logout();
  // Runs a login's steps after the checks; disconnects the transport when one fails.
  void Login(const std::string& user_name, bool cert_login, const std::function<void()>& steps);

  ComPtr<IServIntf> FIntf;
  std::int64_t FSessionID = 0;
  bool FActive = false;
  std::string FUserName;
  std::int64_t FBudget_ID = 0;
  TDateTime FWorkDate = 0;
  bool FInteractive = false;
  std::int32_t FInteractiveLockCount = 0;
  bool FClientCompression = true;
  bool FServerCompression = true;
  RequestLimits task_limits_{0, static_cast<std::uint64_t>(kDefaultMaxReplySizeMB) << 20};
  std::int32_t update_timeout_sec_ = kDefaultUpdateTimeoutSec;
  RequestLimits limits_ = task_limits_;
  std::int32_t parallel_requests_ = kDefaultParallelRequests;
};

// Sets the limits of the process-wide session's calls for a scope and restores the previous ones
// at its end.
class RequestLimitScope {
 public:
  explicit RequestLimitScope(const RequestLimits& limits);
  ~RequestLimitScope();
  RequestLimitScope(const RequestLimitScope&) = delete;
  RequestLimitScope& operator=(const RequestLimitScope&) = delete;

 private:
  std::optional<RequestLimits> saved_;
};

// The process-wide session, created at program load; null once released.
TNServer* NServer();
// Done and releases the process-wide session (program end).
void ReleaseNServer();
// The process-wide session exists and is active.
bool IsServerActive();

// The reconnect prompt after a failed task: asks, unless a question or a close is in progress,
// whether to send the task again when the error is a lost connection of an active, interactive
// session. The answer only decides whether the caller sends the task again.
bool AskReconnect(const std::exception& error);

}  // namespace sarnol
