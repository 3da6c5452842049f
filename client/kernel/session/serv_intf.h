// The transport contract of the server session: every transport (CORBA, HTTP) implements
// IServIntf, and TNServer forwards each task and job call to it. Failures are raised as exceptions;
// a lost connection carries the code E_ABORT. Replies are always plain text (a compressed reply is
// unpacked by the transport). Called from the user-interface thread, except ProcessJob and
// SetRequestLimits (see there).
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "client/kernel/base/variant.h"
#include "client/platform/runtime/com_base.h"

namespace sarnol {

// The limits of the calls a transport sends: how many seconds a call may go without a byte
// received or sent, and how many bytes a reply may take, as received and once unpacked (0: no
// limit for either). A call that waits longer fails as a lost connection; a larger reply fails
// before it is held in memory. Opening a connection waits at most the smaller of 30 seconds and
// the time limit.
//
// A call that fails before any byte of its reply arrived (NoReplyError below) is sent again, after
// a pause, until it has been sent `tries` times in all, as long as the time limit, counted from the
// first try, is not spent; every other failure ends the call at once. Only calls that change
// nothing on the server (the update's reads) may have more than one try.
struct RequestLimits {
  std::int32_t idle_timeout_sec = 0;
  std::uint64_t max_reply_size = 0;
  std::int32_t tries = 1;

  friend bool operator==(const RequestLimits&, const RequestLimits&) = default;
};

// The mark of a failed call of which no byte of the reply arrived: the connection was refused,
// reset or closed before the server answered. A time limit that ran out does not count: the
// server may still be working on the call.
class NoReplyMark {
 public:
  virtual ~NoReplyMark() = default;
};

// A transport's error E with the mark; it passes wherever E does.
template <class E>
class NoReplyError : public E, public NoReplyMark {
 public:
  explicit NoReplyError(E error) : E(std::move(error)) {}
};

inline bool IsNoReplyFailure(const std::exception& error) {
  return dynamic_cast<const NoReplyMark*>(&error) != nullptr;
}

// The limits a transport keeps for each thread that calls it: those the thread set last, or the
// initial ones until it sets any. Thread-safe. A thread that ends leaves its entry behind until
// the holder ends; a later thread given the same id finds it, so callers set limits before their
// calls, as the session does.
class PerThreadRequestLimits {
 public:
  explicit PerThreadRequestLimits(const RequestLimits& initial = {}) : initial_(initial) {}
  PerThreadRequestLimits(const PerThreadRequestLimits&) = delete;
  PerThreadRequestLimits& operator=(const PerThreadRequestLimits&) = delete;

  RequestLimits Get() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = limits_.find(std::this_thread::get_id());
    return found == limits_.end() ? initial_ : found->second;
  }
  void Set(const RequestLimits& limits) {
    const std::lock_guard<std::mutex> lock(mutex_);
    limits_[std::this_thread::get_id()] = limits;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::thread::id, RequestLimits> limits_;
  RequestLimits initial_;
};

class IServIntf : public IUnknown {
 public:
  // {6B1E3C52-8A0F-4D7B-9E21-3C5A7F0D4B18}
  static constexpr GUID kIID = {
      0x6B1E3C52, 0x8A0F, 0x4D7B, {0x9E, 0x21, 0x3C, 0x5A, 0x7F, 0x0D, 0x4B, 0x18}};

  // The transport's name: "CORBA" or "HTTP".
  virtual std::string GetConnectionMode() = 0;
  // Prepares the transport for a login of AUserName (by certificate when ACertificateLogin is set).
  virtual void Connect(const std::string& AUserName, bool ACertificateLogin) = 0;
  // Drops the session on the transport's side.
  virtual void Disconnect() = 0;
  // The session number of the open session, sent with every later request.
  virtual void SetSessionID(std::int64_t session_id) = 0;
  // Called before the logout request is sent.
  virtual void PrepareClose() = 0;
  // One synchronous task; compress asks for a compressed request when it is long enough. May be
  // called from up to 16 threads at once for one open session (the session's state unchanged
  // meanwhile): each call is independent of the others, on a connection of its own, with the
  // limits its own thread set last.
  virtual void ProcessJob(const std::string& task, bool compress, std::string& reply) = 0;
  // Starts a job; gives its number.
  virtual std::int32_t StartJob(const std::string& task) = 0;
  // Cancels a job; non-zero when the server cancelled it.
  virtual std::int16_t CancelJob(std::int32_t job_id) = 0;
  // The job's status: an XML text (HTTP) or an array of six values (CORBA).
  virtual void GetJobStatus(std::int32_t job_id, Variant& status) = 0;
  // The result text of a finished job.
  virtual void FetchJob(std::int32_t job_id, std::string& result) = 0;
  // A data provider's field definitions: an XML text (HTTP) or an array of arrays (CORBA).
  virtual void GetMetadata(const std::string& provider_name, Variant& metadata) = 0;
  // The limits of the calls that follow on the calling thread (any thread; see
  // PerThreadRequestLimits); a transport without limits of its own ignores them.
  virtual void SetRequestLimits(const RequestLimits& limits) { static_cast<void>(limits); }

 protected:
  ~IServIntf() = default;
};

}  // namespace sarnol
