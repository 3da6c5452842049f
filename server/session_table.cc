/*
 * Keeps the open sessions in one map under one mutex and drops idle ones as calls come in, without
 * a timer. Open, UserHasSession and Count first sweep the whole map; Touch checks just the session
 * it is asked for and renews its time of last use; Close looks at no time at all. Callers get
 * copies of a session, not references into the map.
 */
#include "server/session_table.h"

#include <openssl/rand.h>

#include <iterator>

#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

// Session numbers are not guessable: a client learns only its own.
std::int64_t RandomSessionId() {
  for (;;) {
    std::uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
      throw Exception("No random bytes for a session number");
    }
    // The shift clears the sign bit, giving 0 to 2^63-1. Drawn values 0 and 1 both become 0, which
    // is drawn again, so 0 is never a session number.
    const auto id = static_cast<std::int64_t>(value >> 1);
    if (id != 0) return id;
  }
}

}  // namespace

TSessionTable::TSessionTable(std::chrono::seconds idle_timeout, Clock clock)
    : idle_timeout_(idle_timeout),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool TSessionTable::Expired(const Entry& entry, std::chrono::steady_clock::time_point now) const {
  // Strictly longer: with a timeout of 600 s, a session idle for exactly 600 s stays open.
  return idle_timeout_.count() > 0 && now - entry.last_used > idle_timeout_;
}

void TSessionTable::Sweep(std::chrono::steady_clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& item) { return Expired(item.second, now); });
}

TServerSession TSessionTable::Open(std::string_view user_name, std::int64_t budget_id,
                                   TDateTime work_date, bool exclusive) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  Sweep(now);
  if (exclusive) {
    std::erase_if(sessions_, [&](const auto& item) {
      return SameText(item.second.session.user_name, user_name);
    });
  }
  std::int64_t id = RandomSessionId();
  while (sessions_.count(id)) id = RandomSessionId();
  Entry entry{TServerSession{id, std::string(user_name), budget_id, work_date}, now};
  sessions_.emplace(id, entry);
  return entry.session;
}

std::optional<TServerSession> TSessionTable::Touch(std::int64_t id) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // No sweep has run in this call, so an expired session may still be in the map; it is closed
  // here rather than revived.
  if (Expired(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last_used = now;
  return it->second.session;
}

bool TSessionTable::Close(std::int64_t id) {
  std::lock_guard lock(mutex_);
  // An expired session that nothing has dropped yet still counts as open here and gives true.
  return sessions_.erase(id) > 0;
}

bool TSessionTable::UserHasSession(std::string_view user_name) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  Sweep(now);
  for (const auto& [id, entry] : sessions_) {
    if (SameText(entry.session.user_name, user_name)) return true;
  }
  return false;
}

std::size_t TSessionTable::Count() {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  Sweep(now);
  return sessions_.size();
}

}  // namespace sarnol
