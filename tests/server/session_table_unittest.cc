// The session table: idle sessions closed after their timeout (the shorter one of anonymous
// sessions), every end handed to the handler once, sessions found by number, secret and user among
// many, and the caps in all and per address.
#include "server/sessions/session_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/expect_error.h"

namespace sarnol::testing {
namespace {

TEST(SessionTableTest, IdleSessionsCloseAfterTheTimeout) {
  auto now = std::chrono::steady_clock::time_point{};
  SessionTable table(std::chrono::seconds(60), [&] { return now; });
  const ServerSession a = table.Open("nobody", 3, 45000.5, false);
  const ServerSession b = table.Open("Demo", 0, 0, true);
  EXPECT_NE(a.id, b.id);
  EXPECT_GT(a.id, 0);
  now += std::chrono::seconds(50);
  ASSERT_TRUE(table.Touch(a.id));
  EXPECT_EQ(table.Touch(a.id)->budget_id, 3);
  now += std::chrono::seconds(50);  // b idle for 100 s, a for 50 s
  EXPECT_TRUE(table.Touch(a.id));
  EXPECT_FALSE(table.Touch(b.id));
  EXPECT_FALSE(table.UserHasSession("demo"));
  EXPECT_EQ(table.Count(), 1u);

  // An exclusive login closes the user's other sessions, names compared without regard to case.
  const ServerSession c = table.Open("DEMO", 0, 0, true);
  const ServerSession d = table.Open("demo", 0, 0, true);
  EXPECT_FALSE(table.Touch(c.id));
  EXPECT_TRUE(table.Touch(d.id));
  EXPECT_TRUE(table.Close(d.id));
  EXPECT_FALSE(table.Close(d.id));
}

TEST(SessionTableTest, EverySessionsEndIsHandedToTheHandlerOnce) {
  auto now = std::chrono::steady_clock::time_point{};
  SessionTable table(std::chrono::seconds(60), [&] { return now; });
  std::vector<std::int64_t> closed;
  table.SetClosedHandler([&](std::int64_t id) { closed.push_back(id); });
  const std::int64_t logged_out = table.Open("nobody", 0, 0, false).id;
  const std::int64_t replaced = table.Open("demo", 0, 0, true).id;
  const std::int64_t idle = table.Open("nobody", 0, 0, false).id;
  const std::int64_t kept = table.Open("nobody", 0, 0, false).id;
  EXPECT_TRUE(table.Close(logged_out));
  EXPECT_FALSE(table.Close(logged_out));
  const std::int64_t replacing = table.Open("DEMO", 0, 0, true).id;
  EXPECT_EQ(closed, (std::vector<std::int64_t>{logged_out, replaced}));
  now += std::chrono::seconds(40);
  table.Touch(kept);
  table.Touch(replacing);
  now += std::chrono::seconds(40);  // idle for 80 s: ends without a request that names it
  table.Expire();
  EXPECT_EQ(closed, (std::vector<std::int64_t>{logged_out, replaced, idle}));
  table.Expire();
  EXPECT_EQ(closed.size(), 3u);
}

TEST(SessionTableTest, ManySessionsAreFoundByNumberAndUserAndExpireWhenIdle) {
  auto now = std::chrono::steady_clock::time_point{};
  SessionTable table(std::chrono::seconds(100), [&] { return now; });
  std::vector<std::int64_t> early, late, named;
  std::map<std::int64_t, SessionSecret> secrets;
  const auto open = [&](const std::string& user, int budget, bool exclusive) {
    const ServerSession session = table.Open(user, budget, 0, exclusive);
    secrets[session.id] = session.secret;
    return session.id;
  };
  for (int i = 0; i < 20000; ++i) early.push_back(open("nobody", i, false));
  for (int i = 0; i < 1000; ++i) named.push_back(open("user" + std::to_string(i), i, true));
  now += std::chrono::seconds(60);
  for (int i = 0; i < 20000; ++i) late.push_back(open("NOBODY", i, false));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(table.Touch(early[i]));  // used again at 60 s
  std::set<std::int64_t> all(early.begin(), early.end());
  all.insert(late.begin(), late.end());
  all.insert(named.begin(), named.end());
  EXPECT_EQ(all.size(), 41000u);
  EXPECT_EQ(table.Count(), 41000u);
  // Their low 32 bits are unique as well, none is 0, and with the session's own secret they find
  // the session (calls over CORBA carry no more); the secrets differ, and a secret differing in
  // any byte, or another session's, finds nothing.
  std::set<std::uint32_t> low_bits;
  std::set<SessionSecret> distinct;
  for (const std::int64_t id : all) {
    const auto low = static_cast<std::uint32_t>(id);
    low_bits.insert(low);
    distinct.insert(secrets[id]);
    ASSERT_EQ(table.FullId(low, secrets[id]), id);
  }
  EXPECT_EQ(low_bits.size(), all.size());
  EXPECT_EQ(low_bits.count(0), 0u);
  EXPECT_EQ(distinct.size(), all.size());
  const std::int64_t some = late[17];
  for (std::size_t byte = 0; byte < secrets[some].size(); ++byte) {
    SessionSecret wrong = secrets[some];
    wrong[byte] ^= 0x01;
    ASSERT_EQ(table.FullId(static_cast<std::uint32_t>(some), wrong), 0) << byte;
  }
  EXPECT_EQ(table.FullId(static_cast<std::uint32_t>(some), secrets[late[18]]), 0);
  EXPECT_EQ(table.FullId(static_cast<std::uint32_t>(some), SessionSecret{}), 0);

  // A named user's login closes that user's session only.
  const std::int64_t again = open("USER7", 0, true);
  EXPECT_FALSE(table.Touch(named[7]));
  EXPECT_TRUE(table.Touch(named[8]));
  EXPECT_TRUE(table.UserHasSession("user7"));

  // At 150 s, what was last used at 0 s is gone; what was used at 60 s stays.
  now += std::chrono::seconds(90);
  EXPECT_EQ(table.Count(), 20000u + 500u + 2u);
  EXPECT_EQ(table.FullId(static_cast<std::uint32_t>(early[600]), secrets[early[600]]), 0);
  EXPECT_EQ(table.FullId(static_cast<std::uint32_t>(early[6]), secrets[early[6]]), early[6]);
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(table.Touch(early[i]).has_value(), i < 500) << i;
    ASSERT_EQ(table.Touch(late[i])->budget_id, i) << i;
  }
  EXPECT_FALSE(table.UserHasSession("user9"));
  EXPECT_TRUE(table.UserHasSession("User7"));
  EXPECT_TRUE(table.UserHasSession("nobody"));
  // Those used at 150 s outlive another 90 s, the two last used at 60 s do not; none outlives
  // 101 s more.
  now += std::chrono::seconds(90);
  EXPECT_EQ(table.Count(), 20000u + 500u);
  now += std::chrono::seconds(11);
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_FALSE(table.UserHasSession("nobody"));
  EXPECT_FALSE(table.Close(again));
}

TEST(SessionTableTest, SessionsAreCappedInAllAndPerAddress) {
  auto now = std::chrono::steady_clock::time_point{};
  SessionTable table(std::chrono::seconds(60), [&] { return now; }, {5, 3});
  std::vector<std::int64_t> closed;
  table.SetClosedHandler([&](std::int64_t id) { closed.push_back(id); });
  const std::string per_address =
      "Вход невозможен: с адреса 10.0.0.1 уже открыто 3 сессий, больше нельзя. Закройте ненужные "
      "сессии или повторите вход позже.";
  const std::string in_all =
      "Вход невозможен: на сервере уже открыто 5 сессий, больше нельзя. Повторите вход позже.";
  std::vector<std::int64_t> first;
  for (int i = 0; i < 3; ++i) first.push_back(table.Open("nobody", 0, 0, false, "10.0.0.1").id);
  ExpectError<ENError>([&] { table.Open("nobody", 0, 0, false, "10.0.0.1"); }, per_address);
  ExpectError<ENError>([&] { table.Open("demo", 0, 0, true, "10.0.0.1"); }, per_address);
  const std::int64_t demo = table.Open("demo", 0, 0, true, "10.0.0.2").id;
  table.Open("nobody", 0, 0, false, "10.0.0.2");
  ExpectError<ENError>([&] { table.Open("nobody", 0, 0, false, "10.0.0.3"); }, in_all);
  ExpectError<ENError>([&] { table.Open("nobody", 0, 0, false); }, in_all);
  EXPECT_EQ(table.Count(), 5u);
  EXPECT_TRUE(closed.empty());
  // A named user logging in again replaces its own session, also when the table is full; its
  // replaced session is handed to the handler though the table stayed full.
  const std::int64_t demo_again = table.Open("DEMO", 0, 0, true, "10.0.0.4").id;
  EXPECT_EQ(closed, std::vector<std::int64_t>{demo});
  EXPECT_TRUE(table.Touch(demo_again));
  // A session that ends frees its address's place, whether closed or idle too long.
  EXPECT_TRUE(table.Close(first[0]));
  first[0] = table.Open("nobody", 0, 0, false, "10.0.0.1").id;
  ExpectError<ENError>([&] { table.Open("nobody", 0, 0, false, "10.0.0.1"); }, in_all);
  now += std::chrono::seconds(61);
  for (int i = 0; i < 3; ++i) table.Open("nobody", 0, 0, false, "10.0.0.1");
  EXPECT_EQ(table.Count(), 3u);
}

TEST(SessionTableTest, AnonymousSessionsCloseAfterTheShorterTimeout) {
  auto now = std::chrono::steady_clock::time_point{};
  SessionLimits limits;
  limits.anonymous_timeout = std::chrono::seconds(10);
  SessionTable table(
      std::chrono::seconds(60), [&] { return now; }, limits);
  const std::int64_t idle = table.Open("nobody", 0, 0, false).id;
  const std::int64_t used = table.Open("NOBODY", 0, 0, false).id;
  const std::int64_t named = table.Open("demo", 0, 0, true).id;
  now += std::chrono::seconds(6);
  ASSERT_TRUE(table.Touch(used));
  now += std::chrono::seconds(5);  // idle 11 s, used 5 s ago
  EXPECT_FALSE(table.Touch(idle));
  EXPECT_TRUE(table.Touch(used));
  now += std::chrono::seconds(11);
  table.Expire();
  EXPECT_EQ(table.Count(), 1u);
  now += std::chrono::seconds(38);  // 60 s idle: the named user's session is still there
  EXPECT_TRUE(table.Touch(named));

  // An anonymous timeout longer than the table's does not keep anonymous sessions longer.
  limits.anonymous_timeout = std::chrono::seconds(600);
  SessionTable short_table(
      std::chrono::seconds(5), [&] { return now; }, limits);
  const std::int64_t anonymous = short_table.Open("nobody", 0, 0, false).id;
  now += std::chrono::seconds(6);
  EXPECT_FALSE(short_table.Touch(anonymous));
}

}  // namespace
}  // namespace sarnol::testing
