// The open sessions of the server: a random 63-bit number for each, with its user, budget and work
// date. A session idle for longer than the timeout is closed when next looked at. Safe to use from
// many threads at once; the clock is injected so that tests can move time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/platform/runtime/date_time.h"

namespace sarnol {

struct TServerSession {
  std::int64_t id = 0;
  std::string user_name;
  std::int64_t budget_id = 0;
  TDateTime work_date = 0;
};

class TSessionTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A timeout of zero keeps idle sessions for ever.
  explicit TSessionTable(std::chrono::seconds idle_timeout, Clock clock = {});

  // Opens a session and returns it. With `exclusive`, every other session of the same user (names
  // compared without regard to letter case) is closed first.
  TServerSession Open(std::string_view user_name, std::int64_t budget_id, TDateTime work_date,
                      bool exclusive);
  // The open session of that number, marked as used now; nothing when there is none (any more).
  std::optional<TServerSession> Touch(std::int64_t id);
  // Closes the session; false when it was not open.
  bool Close(std::int64_t id);
  // Whether the user has an open session.
  bool UserHasSession(std::string_view user_name);
  std::size_t Count();

 private:
  struct Entry {
    TServerSession session;
    std::chrono::steady_clock::time_point last_used;
  };
  bool Expired(const Entry& entry, std::chrono::steady_clock::time_point now) const;
  // Drops every expired session; called with the lock held.
  void Sweep(std::chrono::steady_clock::time_point now);

  const std::chrono::seconds idle_timeout_;
  const Clock clock_;
  std::mutex mutex_;
  std::unordered_map<std::int64_t, Entry> sessions_;
};

}  // namespace sarnol
