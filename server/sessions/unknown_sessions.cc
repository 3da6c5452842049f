/*
 * Keeps a record per address of its recent failures and of its calls now waiting. Refuse turns a
 * call away at once when the waiting places are taken; Fail takes a place, sleeps and gives it
 * back. Both use the private Count for the totals and the log line, and write that line after
 * unlocking. One mutex guards the records and totals and is not held during the sleep.
 */
#include "server/sessions/unknown_sessions.h"

#include <algorithm>
#include <thread>

namespace sarnol {
namespace {

// The record that addresses share once as many are remembered as may be.
constexpr char kOtherAddresses[] = "(other addresses)";

}  // namespace

UnknownSessions::UnknownSessions(const UnknownSessionSettings& settings, Log log, Clock clock,
                                 Sleep sleep)
    : settings_(settings),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      sleep_(sleep ? std::move(sleep)
                   : Sleep([](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); })) {
}

std::pair<const std::string, UnknownSessions::Record>& UnknownSessions::Find(
    const std::string& address, std::chrono::steady_clock::time_point now) {
  if (const auto it = records_.find(address); it != records_.end()) return *it;
  // Only a new address meets this limit; a known one keeps its record. With 4096 remembered and
  // none to forget, the next new address gets the shared record, which may stand as one entry
  // above the limit.
  if (records_.size() >= settings_.max_addresses) {
    // Forgets the addresses that have started afresh and wait for nothing.
    std::erase_if(records_, [&](const auto& entry) {
      return entry.second.waiting == 0 && now - entry.second.last_failure > settings_.forget_after;
    });
  }
  const bool full = records_.size() >= settings_.max_addresses;
  return *records_.try_emplace(full ? kOtherAddresses : address).first;
}

std::chrono::milliseconds UnknownSessions::Delay(std::uint32_t failures) const {
  // With the default settings, failures 1, 2 and 3 give 10, 20 and 40 ms, and failure 8 gives
  // 1280, cut to 1000. Stopping at 20 doublings bounds the shift however many failures there are.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 20);
  return std::min(settings_.first_delay * (std::int64_t{1} << doublings), settings_.longest_delay);
}

std::string UnknownSessions::Count(const std::string& address, Record& record,
                                   std::chrono::steady_clock::time_point now,
                                   std::chrono::milliseconds delay) {
  ++count_;
  ++record.unlogged;
  record.last_failure = now;
  // The first failure of a record is logged at once; later ones within the interval only add to
  // unlogged, which the next line reports.
  if (record.logged && now - record.logged_at < settings_.log_interval) return {};
  std::string line = "corba unknown session calls from " + address + ": " +
                     std::to_string(record.unlogged) + " since the last line, " +
                     std::to_string(count_) + " from all addresses, the next delayed " +
                     std::to_string(delay.count()) + " ms";
  record.logged = true;
  record.logged_at = now;
  record.unlogged = 0;
  return line;
}

bool UnknownSessions::Refuse(const std::string& address) {
  const auto now = clock_();
  std::string line;
  {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(address);
    if (it == records_.end()) return false;
    Record& record = it->second;
    const bool recent = now - record.last_failure <= settings_.forget_after;
    // With the defaults, a fifth call is refused while four of its address wait. Once eight wait
    // in all, only an address that failed within forget_after is refused, so others still get
    // through.
    if (record.waiting < settings_.waiting_per_address &&
        !(recent && waiting_ >= settings_.waiting_in_all)) {
      return false;
    }
    ++record.failures;
    line = Count(address, record, now, Delay(record.failures));
  }
  if (!line.empty() && log_) log_(line);
  return true;
}

std::chrono::milliseconds UnknownSessions::Fail(const std::string& address) {
  const auto now = clock_();
  std::string line;
  std::string key;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    auto& [found_key, record] = Find(address, now);
    key = found_key;
    if (now - record.last_failure > settings_.forget_after) record.failures = 0;
    delay = Delay(++record.failures);
    line = Count(key, record, now, Delay(record.failures + 1));
    // The record stays while it is waited on: only records that wait for nothing are forgotten.
    ++record.waiting;
    ++waiting_;
  }
  if (!line.empty() && log_) log_(line);
  sleep_(delay);
  {
    std::lock_guard lock(mutex_);
    // The key may name the shared record, so the place goes back to the record that took it. Its
    // waiting count kept that record from being forgotten during the sleep.
    Record& record = records_[key];
    --record.waiting;
    --waiting_;
  }
  return delay;
}

std::uint64_t UnknownSessions::Count() {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace sarnol
