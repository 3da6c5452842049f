// The delays of calls that name unknown sessions: growing per address up to their bound, a line
// per address and interval, and the calls waiting at once capped per address and in all.
#include "server/sessions/unknown_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sarnol::testing {
namespace {

// The delay of an address doubles with each failure up to its bound and starts afresh after a
// quiet time; each address gets a line per interval; beyond the addresses remembered, new ones
// share one record.
TEST(UnknownSessionsTest, DelaysGrowToTheirBoundPerAddressAndLinesComeOncePerInterval) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> slept;
  UnknownSessionSettings settings;
  settings.max_addresses = 3;
  UnknownSessions unknown(
      settings, [&](const std::string& line) { lines.push_back(line); }, [&] { return now; },
      [&](std::chrono::milliseconds ms) { slept.push_back(ms); });
  using ms = std::chrono::milliseconds;
  const std::vector<ms> growing = {ms(10),  ms(20),   ms(40),   ms(80),   ms(160), ms(320),
                                   ms(640), ms(1000), ms(1000), ms(1000), ms(1000)};
  for (std::size_t i = 0; i < growing.size(); ++i) {
    EXPECT_EQ(unknown.Fail("10.0.0.1"), growing[i]) << i;
    now += std::chrono::seconds(1);
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(unknown.Fail("10.0.0.1"), ms(1000));
  EXPECT_EQ(slept.size(), growing.size() + 100);
  // Another address starts at the first delay; after a quiet minute the first does again.
  EXPECT_EQ(unknown.Fail("10.0.0.2"), ms(10));
  now += std::chrono::seconds(61);
  EXPECT_EQ(unknown.Fail("10.0.0.1"), ms(10));
  EXPECT_EQ(unknown.Count(), growing.size() + 102);

  // One line at the first failure and one a ten-second interval later; the second counts the
  // calls since the first.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "corba unknown session calls from 10.0.0.1: 1 since the last line, 1 from all "
            "addresses, the next delayed 20 ms");
  EXPECT_THAT(lines[1], ::testing::StartsWith("corba unknown session calls from 10.0.0.1: 10 "));
  EXPECT_THAT(lines[2], ::testing::StartsWith("corba unknown session calls from 10.0.0.2: 1 "));
  EXPECT_THAT(lines[3], ::testing::StartsWith("corba unknown session calls from 10.0.0.1: 101 "));

  // Three addresses are remembered (10.0.0.2, quiet for a minute, is forgotten for 10.0.0.4):
  // the next ones share a record, whose delay grows for all of them, until the quiet ones are
  // forgotten.
  EXPECT_EQ(unknown.Fail("10.0.0.3"), ms(10));
  EXPECT_EQ(unknown.Fail("10.0.0.4"), ms(10));
  EXPECT_EQ(unknown.Fail("10.0.0.5"), ms(10));
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("from (other addresses): 1 "));
  EXPECT_EQ(unknown.Fail("10.0.0.6"), ms(20));
  now += std::chrono::seconds(61);
  EXPECT_EQ(unknown.Fail("10.0.0.6"), ms(10));
  EXPECT_EQ(unknown.Fail("10.0.0.6"), ms(20));
  EXPECT_EQ(unknown.Fail("10.0.0.7"), ms(10));
}

// Only so many calls of one address wait out their delay at once, and only so many of all
// addresses; a call beyond is refused, but an address that has not failed lately is not.
TEST(UnknownSessionsTest, WaitingCallsAreCappedPerAddressAndInAll) {
  UnknownSessionSettings settings;
  settings.waiting_per_address = 2;
  settings.waiting_in_all = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int sleeping = 0;
  bool release = false;
  UnknownSessions unknown(settings, {}, {}, [&](std::chrono::milliseconds) {
    std::unique_lock lock(mutex);
    ++sleeping;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  EXPECT_FALSE(unknown.Refuse("10.0.0.1"));
  std::vector<std::thread> waiting;
  for (const char* address : {"10.0.0.1", "10.0.0.1", "10.0.0.2"}) {
    waiting.emplace_back([&unknown, address] { unknown.Fail(address); });
    std::unique_lock lock(mutex);
    const int before = static_cast<int>(waiting.size());
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return sleeping == before; }));
  }
  EXPECT_TRUE(unknown.Refuse("10.0.0.1"));   // two of its own wait
  EXPECT_TRUE(unknown.Refuse("10.0.0.2"));   // all three places are taken, and it failed lately
  EXPECT_FALSE(unknown.Refuse("10.0.0.3"));  // it has not failed
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (std::thread& thread : waiting) thread.join();
  EXPECT_FALSE(unknown.Refuse("10.0.0.1"));
  EXPECT_EQ(unknown.Count(), 5u);
}

}  // namespace
}  // namespace sarnol::testing
