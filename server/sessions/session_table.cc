/*
 * Keeps each open session in sessions_ and indexes it by user, by low 32 bits, by address and in a
 * list by last use; Open fills these and Erase clears them, under mutex_. Calls that read the
 * clock first sweep expired sessions from the front of the two lists. Erase only queues the number
 * it closes, and the public call that led to it runs Notify after unlocking, so the handler runs
 * without the lock.
 */
#include "server/sessions/session_table.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"
#include "server/base/server_error.h"
#include "server/sessions/user_store.h"

namespace sarnol {
namespace {

// Session numbers are not guessable: a client learns only its own.
std::int64_t RandomSessionId() {
  for (;;) {
    std::uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
      throw Exception("No random bytes for a session number");
    }
    const auto id = static_cast<std::int64_t>(value >> 1);
    if (id != 0) return id;
  }
}

// The shorter of two idle timeouts, zero standing for none.
std::chrono::seconds ShorterTimeout(std::chrono::seconds a, std::chrono::seconds b) {
  // Table 1800 s and anonymous 0 give 1800; table 0 and anonymous 300 give 300; both 0 give 0,
  // which SweepList takes as no timeout.
  if (a.count() <= 0) return b;
  if (b.count() <= 0) return a;
  return std::min(a, b);
}

SessionSecret RandomSecret() {
  SessionSecret secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    throw Exception("No random bytes for a session secret");
  }
  return secret;
}

}  // namespace

SessionTable::SessionTable(std::chrono::seconds idle_timeout, Clock clock, SessionLimits limits)
    : idle_timeout_(idle_timeout),
      anonymous_timeout_(ShorterTimeout(idle_timeout, limits.anonymous_timeout)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      limits_(limits) {}

std::list<std::int64_t>& SessionTable::OrderOf(const Entry& entry) {
  return entry.anonymous ? anonymous_use_order_ : use_order_;
}

// The entry in sessions_ goes last, as the steps before it read the user key, list position,
// address and number through `it`. An emptied user set or address count is removed too, so both
// maps hold only users and addresses with an open session.
void SessionTable::Erase(std::unordered_map<std::int64_t, Entry>::iterator it) {
  const auto user = by_user_.find(it->second.user_key);
  if (user != by_user_.end()) {
    user->second.erase(it->first);
    if (user->second.empty()) by_user_.erase(user);
  }
  OrderOf(it->second).erase(it->second.in_use_order);
  if (!it->second.address.empty()) {
    const auto address = by_address_.find(it->second.address);
    if (address != by_address_.end() && --address->second == 0) by_address_.erase(address);
  }
  closed_.push_back(it->first);
  has_closed_.store(true, std::memory_order_release);
  by_low_bits_.erase(static_cast<std::uint32_t>(it->first));
  sessions_.erase(it);
}

void SessionTable::Notify() {
  // Most calls close nothing: they do not take the lock again. A session closed meanwhile by
  // another thread is handed over by that thread's own call.
  if (!has_closed_.load(std::memory_order_acquire)) return;
  // Swapped out under the lock, so each number reaches the handler once even when several threads
  // are here together, and the handler may itself call the table.
  std::vector<std::int64_t> closed;
  {
    std::lock_guard lock(mutex_);
    closed.swap(closed_);
    has_closed_.store(false, std::memory_order_release);
  }
  if (closed_handler_)
    for (const std::int64_t id : closed) closed_handler_(id);
}

void SessionTable::SetClosedHandler(ClosedHandler handler) {
  closed_handler_ = std::move(handler);
}

void SessionTable::Expire() {
  const auto now = clock_();
  {
    std::lock_guard lock(mutex_);
    Sweep(now);
  }
  Notify();
}

void SessionTable::Sweep(std::chrono::steady_clock::time_point now) {
  SweepList(use_order_, idle_timeout_, now);
  SweepList(anonymous_use_order_, anonymous_timeout_, now);
}

void SessionTable::SweepList(std::list<std::int64_t>& order, std::chrono::seconds timeout,
                             std::chrono::steady_clock::time_point now) {
  if (timeout.count() <= 0) return;
  while (!order.empty()) {
    // Every number in a list has its entry in sessions_, so the result is not checked. The front
    // is the longest unused: once it is within the timeout, those behind it are taken to be so
    // too.
    const auto it = sessions_.find(order.front());
    if (now - it->second.last_used <= timeout) return;
    Erase(it);
  }
}

ServerSession SessionTable::Open(std::string_view user_name, std::int64_t budget_id,
                                 TDateTime work_date, bool exclusive, std::string_view address) {
  const auto now = clock_();
  std::string user_key = UpperCase(user_name);
  std::unique_lock lock(mutex_);
  Sweep(now);
  if (exclusive) {
    if (const auto user = by_user_.find(user_key); user != by_user_.end()) {
      // Copied first, because Erase takes numbers out of this very set and removes the set once it
      // is empty.
      const std::vector<std::int64_t> ids(user->second.begin(), user->second.end());
      for (const std::int64_t id : ids) Erase(sessions_.find(id));
    }
  }
  // Checked after the user's replaced sessions have gone: a named user logging in again always
  // finds room.
  std::string refusal;
  const auto from_address =
      address.empty() ? by_address_.end() : by_address_.find(std::string(address));
  // With max_sessions at 100, the 100th session is opened and the 101st refused.
  if (limits_.max_sessions > 0 && sessions_.size() >= limits_.max_sessions) {
    refusal = "Вход невозможен: на сервере уже открыто " + std::to_string(sessions_.size()) +
              " сессий, больше нельзя. Повторите вход позже.";
  } else if (limits_.max_per_address > 0 && from_address != by_address_.end() &&
             from_address->second >= limits_.max_per_address) {
    refusal = "Вход невозможен: с адреса " + std::string(address) + " уже открыто " +
              std::to_string(from_address->second) +
              " сессий, больше нельзя. Закройте ненужные сессии или повторите вход позже.";
  }
  if (!refusal.empty()) {
    // The sweep may have closed sessions even though this login fails; the handler hears of them
    // before the error is raised.
    lock.unlock();
    Notify();
    RaiseServerError(refusal);
  }
  std::int64_t id = RandomSessionId();
  // A number such as 0x500000000 has a low half of 0 and is drawn again, as is one whose low half
  // an open session has. The second test also keeps the full numbers unique.
  while (static_cast<std::uint32_t>(id) == 0 ||
         by_low_bits_.count(static_cast<std::uint32_t>(id))) {
    id = RandomSessionId();
  }
  by_low_bits_.emplace(static_cast<std::uint32_t>(id), id);
  const bool anonymous = user_key == UpperCase(UserStore::kAnonymousUser);
  std::list<std::int64_t>& order = anonymous ? anonymous_use_order_ : use_order_;
  // Appended before the entry is built, since the entry stores std::prev(order.end()) as its own
  // place in the list.
  order.push_back(id);
  if (!address.empty()) ++by_address_[std::string(address)];
  Entry entry{ServerSession{id, RandomSecret(), std::string(user_name), budget_id, work_date},
              user_key,
              std::string(address),
              now,
              anonymous,
              std::prev(order.end())};
  by_user_[std::move(user_key)].insert(id);
  // Copied while locked: after the unlock another thread may close the session and destroy its
  // entry.
  ServerSession session = sessions_.emplace(id, std::move(entry)).first->second.session;
  lock.unlock();
  Notify();
  return session;
}

std::optional<ServerSession> SessionTable::Touch(std::int64_t id) {
  const auto now = clock_();
  std::optional<ServerSession> session;
  {
    std::lock_guard lock(mutex_);
    Sweep(now);
    const auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      it->second.last_used = now;
      std::list<std::int64_t>& order = OrderOf(it->second);
      // Moves the node to the back and leaves in_use_order valid. Left in place, a session just
      // used would stop the sweep before it reached idle ones behind it.
      order.splice(order.end(), order, it->second.in_use_order);
      session = it->second.session;
    }
  }
  Notify();
  return session;
}

// Neither sweeps nor renews, so a session past its timeout but not yet swept is still found.
// Returning 0 for a failure is unambiguous, as no session has that number.
std::int64_t SessionTable::FullId(std::uint32_t low_bits, const SessionSecret& secret) {
  std::lock_guard lock(mutex_);
  const auto it = by_low_bits_.find(low_bits);
  if (it == by_low_bits_.end()) return 0;
  const SessionSecret& own = sessions_.find(it->second)->second.session.secret;
  return CRYPTO_memcmp(own.data(), secret.data(), own.size()) == 0 ? it->second : 0;
}

bool SessionTable::Close(std::int64_t id) {
  {
    std::lock_guard lock(mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    Erase(it);
  }
  Notify();
  return true;
}

bool SessionTable::UserHasSession(std::string_view user_name) {
  const auto now = clock_();
  bool has = false;
  {
    std::lock_guard lock(mutex_);
    Sweep(now);
    // Erase drops a user's key with the last session, so the key alone proves that one is open.
    has = by_user_.count(UpperCase(user_name)) > 0;
  }
  Notify();
  return has;
}

std::size_t SessionTable::Count() {
  const auto now = clock_();
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    Sweep(now);
    count = sessions_.size();
  }
  Notify();
  return count;
}

}  // namespace sarnol
