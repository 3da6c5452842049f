// The open sessions of the server: a random 63-bit number for each, with its user, budget and work
// date. Sessions are found by number and by user name in constant time; a session idle for longer
// than the timeout is closed, by a sweep that looks only at the sessions longest unused (a list in
// order of last use), so that its cost follows the number of sessions it closes. Safe to use from
// many threads at once; the clock is injected so that tests can move time. Whoever keeps things
// for a session (its jobs, its transfers) learns of its end from the handler of closed sessions.
// Sessions are bounded in number, in all and per client address, and an anonymous session may
// have a shorter idle timeout than a named user's.
//
// The CORBA front's calls carry only the low 32 bits of a session number, so no two open sessions
// share them (nor is any open session's low half 0), and the full number is found from them with
// the session's secret: 16 random bytes that only the login's reply hands the client.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/platform/runtime/date_time.h"

namespace sarnol {

using SessionSecret = std::array<std::uint8_t, 16>;

struct ServerSession {
  std::int64_t id = 0;
  SessionSecret secret{};
  std::string user_name;
  std::int64_t budget_id = 0;
  TDateTime work_date = 0;
};

struct SessionLimits {
  std::size_t max_sessions = 0;     // open at once in all; 0: no limit
  std::size_t max_per_address = 0;  // open at once, opened from one client address; 0: no limit
  // The idle timeout of anonymous sessions when it is shorter than the table's; 0: the table's.
  std::chrono::seconds anonymous_timeout{0};
};

class SessionTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using ClosedHandler = std::function<void(std::int64_t id)>;

  // A timeout of zero keeps idle sessions for ever.
  explicit SessionTable(std::chrono::seconds idle_timeout, Clock clock = {},
                        SessionLimits limits = {});

  // Opens a session from the client address (empty: not counted per address) and returns it.
  // With `exclusive`, every other session of the same user (names compared without regard to
  // letter case) is closed first. Raises ENError, opening nothing, when the sessions in all or
  // those of the address are at their limit.
  ServerSession Open(std::string_view user_name, std::int64_t budget_id, TDateTime work_date,
                     bool exclusive, std::string_view address = {});
  // The open session of that number, marked as used now; nothing when there is none (any more).
  std::optional<ServerSession> Touch(std::int64_t id);
  // The full number of the open session whose number has these low 32 bits and whose secret this
  // is; 0 when none has (the secrets compared in constant time).
  std::int64_t FullId(std::uint32_t low_bits, const SessionSecret& secret);
  // Closes the session; false when it was not open.
  bool Close(std::int64_t id);
  // Whether the user has an open session.
  bool UserHasSession(std::string_view user_name);
  std::size_t Count();
  // Closes every session idle for longer than the timeout now, without a request to trigger it.
  void Expire();
  // Called, outside the table's lock, with the number of every session that ends: logged out,
  // replaced by the same user's login or idle too long. Set before the table is used.
  void SetClosedHandler(ClosedHandler handler);

 private:
  struct Entry {
    ServerSession session;
    std::string user_key;  // the user name upper-cased: the key of by_user_
    std::string address;   // where it was opened from; empty: not counted per address
    std::chrono::steady_clock::time_point last_used;
    bool anonymous = false;  // in anonymous_use_order_, else in use_order_
    std::list<std::int64_t>::iterator in_use_order;
  };
  // Closes every session idle for longer than its timeout; called with the lock held.
  void Sweep(std::chrono::steady_clock::time_point now);
  void SweepList(std::list<std::int64_t>& order, std::chrono::seconds timeout,
                 std::chrono::steady_clock::time_point now);
  std::list<std::int64_t>& OrderOf(const Entry& entry);
  // Closes the session; called with the lock held. The number waits in closed_ for Notify.
  void Erase(std::unordered_map<std::int64_t, Entry>::iterator it);
  // Hands the sessions closed so far to the handler; called without the lock.
  void Notify();

  const std::chrono::seconds idle_timeout_;
  const std::chrono::seconds anonymous_timeout_;  // the shorter of the two; 0: never
  const Clock clock_;
  const SessionLimits limits_;
  std::mutex mutex_;
  std::unordered_map<std::int64_t, Entry> sessions_;
  std::unordered_map<std::string, std::unordered_set<std::int64_t>> by_user_;
  std::list<std::int64_t> use_order_;            // named users' sessions, the longest unused first
  std::list<std::int64_t> anonymous_use_order_;  // the same for anonymous ones
  std::unordered_map<std::string, std::size_t> by_address_;  // open sessions per address
  std::vector<std::int64_t> closed_;     // closed, not yet handed to the handler
  std::atomic<bool> has_closed_{false};  // closed_ is not empty
  ClosedHandler closed_handler_;
  std::unordered_map<std::uint32_t, std::int64_t> by_low_bits_;  // low 32 bits -> number
};

}  // namespace sarnol
