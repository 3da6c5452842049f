// The calls of unknown sessions at the CORBA front: a session number whose secret matches no open
// session is a guess, or a client whose session has ended. Such calls are counted, slowed per
// client address and logged, one line per address and interval rather than one per call.
//
// Each failure of an address makes its next delay longer (doubling from the first delay up to the
// longest); an address without a failure for a while starts afresh. A delayed call holds its
// worker thread for the delay only, and only so many calls of one address, and of all addresses
// together, wait at once: a call of an address beyond that is refused without its session being
// looked at, so that more connections buy no more guesses. The addresses remembered are bounded:
// beyond their number, new addresses share one record. Safe to use from many threads at once;
// the clock and the sleep are injected so that tests can move time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace sarnol {

struct UnknownSessionSettings {
  std::chrono::milliseconds first_delay{10};
  std::chrono::milliseconds longest_delay{1000};
  std::chrono::seconds forget_after{60};  // an address without a failure this long starts afresh
  std::chrono::seconds log_interval{10};  // one log line per address at most this often
  int waiting_per_address = 4;            // calls of one address waiting out their delay at once
  int waiting_in_all = 8;                 // calls of all addresses waiting at once
  std::size_t max_addresses = 4096;
};

class UnknownSessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  using Log = std::function<void(const std::string& line)>;

  explicit UnknownSessions(const UnknownSessionSettings& settings, Log log, Clock clock = {},
                           Sleep sleep = {});

  // Whether a call of the address is refused without its session being looked at: the address
  // has as many calls waiting as it may, or every waiting place is taken and the address failed
  // lately. Such a call is counted as a failure (not delayed).
  bool Refuse(const std::string& address);
  // A call of an unknown session from the address: counted, logged when the address's interval
  // has passed, and then delayed by the address's delay (returned, for the log and tests).
  std::chrono::milliseconds Fail(const std::string& address);
  // The calls of unknown sessions so far, refused or delayed.
  std::uint64_t Count();

 private:
  struct Record {
    std::uint32_t failures = 0;  // since the address started afresh
    int waiting = 0;
    std::chrono::steady_clock::time_point last_failure;
    std::chrono::steady_clock::time_point logged_at;
    bool logged = false;
    std::uint64_t unlogged = 0;  // failures since the last line
  };
  // The address's record, made when missing (the shared one when too many are remembered), with
  // its key; called with the lock held.
  std::pair<const std::string, Record>& Find(const std::string& address,
                                             std::chrono::steady_clock::time_point now);
  // Counts a failure and writes the address's line when its interval has passed; called with
  // the lock held. Returns the line, "" when none is due.
  std::string Count(const std::string& address, Record& record,
                    std::chrono::steady_clock::time_point now, std::chrono::milliseconds delay);
  std::chrono::milliseconds Delay(std::uint32_t failures) const;

  const UnknownSessionSettings settings_;
  const Log log_;
  const Clock clock_;
  const Sleep sleep_;
  std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
  int waiting_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace sarnol
