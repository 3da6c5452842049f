// The server's parts on their own: reading requests, the session table, stored passwords, the
// settings file, the checksum cache and the masks of the resources.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/codecs/compression.h"
#include "client/kernel/codecs/digests.h"
#include "server/demo/demo_release.h"
#include "server/dispatch/http_call.h"
#include "server/dispatch/task_dispatcher.h"
#include "server/http/app_server.h"
#include "server/release/checksum_cache.h"
#include "server/release/client_release.h"
#include "server/release/release_listing.h"
#include "server/release/release_publisher.h"
#include "server/sessions/session_table.h"
#include "server/sessions/unknown_sessions.h"
#include "server/sessions/user_store.h"
#include "server/settings/server_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;

// Runs the action and turns its outcome into one string, so that a test can compare type and text
// together. An ENError gives its message alone, and its handler stands first; another Exception
// gives "ClassName: message". An exception of neither type passes through and fails the test. When
// nothing is thrown the result is "no error", which no expected message here equals, so a missing
// throw shows as a mismatch.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ENError& e) {
    return e.Msg();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  return "no error";
}

// The fields come from the body alone, so their order does not matter and unset ones take
// defaults: no sessionid gives 0, and "task" without an equals sign gives an empty task. Decoding
// turns "a+b%2Bc" into "a b+c", since a bare plus is a space and only %2B is a plus.
TEST(HttpCallTest, FormRequests) {
  const struct {
    std::string body;
    std::string method;
    std::int64_t session;
    std::string task;
    std::string job_id;
  } cases[] = {
      {"method=job_cancel&sessionid=4052&job_id=17", "job_cancel", 4052, "", "17"},
      {"method=job_process&sessionid=-7&task=%3CA%20b%3D%22%D0%AF%22%2F%3E", "job_process", -7,
       "<A b=\"Я\"/>", ""},
      {"method=job_process&task=a+b%2Bc", "job_process", 0, "a b+c", ""},
      {"task&method=job_fetch&job_id=&sessionid=1", "job_fetch", 1, "", ""},
      // Windows-1251 bytes that are not UTF-8 are read as that code page.
      {"method=job_process&sessionid=1&task=%DF", "job_process", 1, "Я", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The two nullopt values are the places of the method and session headers, which a form
    // request leaves out. The charset suffix on the content type must not keep the request from
    // being taken as a form.
    const TServerCall call = ParseHttpCall(
        {"application/x-www-form-urlencoded;charset=utf-8", std::nullopt, std::nullopt, c.body},
        1 << 20);
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.session_id, c.session);
    EXPECT_EQ(call.task, c.task);
    EXPECT_EQ(call.job_id, c.job_id);
  }
}

// Here the method and session come from headers, and the body is the compressed task itself. The
// last argument bounds the task after unpacking, not the bytes received, so a small body cannot
// grow without limit in memory.
TEST(HttpCallTest, DataRequests) {
  std::string packed = "<T a=\"" + std::string(9000, 'z') + "\"/>";
  // The copy is taken before CompressData, which replaces the text in place; afterwards only this
  // copy can be compared with the unpacked task.
  const std::string task = packed;
  CompressData(packed);
  const TServerCall call = ParseHttpCall(
      {"application/octet-stream", std::string("job_process"), std::string("99"), packed}, 1 << 20);
  EXPECT_EQ(call.method, "job_process");
  EXPECT_EQ(call.session_id, 99);
  EXPECT_EQ(call.task, task);

  EXPECT_EQ(
      ErrorOf([] {
        ParseHttpCall({"application/octet-stream", std::nullopt, std::string("1"), "<T/>"}, 100);
      }),
      "В запросе данных нет заголовка method.");
  // The task unpacks to 9009 bytes: 6 before the z's, 9000 of them and 3 after. That is just over
  // the bound of 9000, while the same body passed above under 1 << 20.
  EXPECT_EQ(ErrorOf([&] {
              ParseHttpCall(
                  {"application/octet-stream", std::string("job_process"), std::nullopt, packed},
                  9000);
            }),
            "Запрос не распакован: insufficient memory");
}

// The table reads its clock through the lambda, which captures now by reference, so adding to now
// moves the table's time without sleeping. Both sessions open at 0 s with a timeout of 60 s.
TEST(SessionTableTest, IdleSessionsCloseAfterTheTimeout) {
  auto now = std::chrono::steady_clock::time_point{};
  TSessionTable table(std::chrono::seconds(60), [&] { return now; });
  const TServerSession a = table.Open("nobody", 3, 45000.5, false);
  const TServerSession b = table.Open("Demo", 0, 0, true);
  EXPECT_NE(a.id, b.id);
  EXPECT_GT(a.id, 0);
  now += std::chrono::seconds(50);
  // Touch both looks the session up and restarts its idle time. Without this call at 50 s, session
  // a would have been idle for 100 s at the next check and closed like b.
  ASSERT_TRUE(table.Touch(a.id));
  EXPECT_EQ(table.Touch(a.id)->budget_id, 3);
  now += std::chrono::seconds(50);  // b idle for 100 s, a for 50 s
  EXPECT_TRUE(table.Touch(a.id));
  EXPECT_FALSE(table.Touch(b.id));
  // The session was opened as "Demo" and is asked for as "demo"; the answer is false because it
  // has expired, not because the case differs.
  EXPECT_FALSE(table.UserHasSession("demo"));
  EXPECT_EQ(table.Count(), 1u);

  // An exclusive login closes the user's other sessions, names compared without regard to case.
  const TServerSession c = table.Open("DEMO", 0, 0, true);
  const TServerSession d = table.Open("demo", 0, 0, true);
  EXPECT_FALSE(table.Touch(c.id));
  EXPECT_TRUE(table.Touch(d.id));
  EXPECT_TRUE(table.Close(d.id));
  // Close tells whether it ended an open session, so a second call with the same number gives
  // false instead of failing.
  EXPECT_FALSE(table.Close(d.id));
}

// Sessions end here in three ways: logout, replacement by an exclusive login, and idle expiry. The
// handler must get each number exactly once, since whatever a caller frees for a session would
// otherwise be freed twice or not at all.
TEST(SessionTableTest, EverySessionsEndIsHandedToTheHandlerOnce) {
  auto now = std::chrono::steady_clock::time_point{};
  TSessionTable table(std::chrono::seconds(60), [&] { return now; });
  std::vector<std::int64_t> closed;
  table.SetClosedHandler([&](std::int64_t id) { closed.push_back(id); });
  const std::int64_t logged_out = table.Open("nobody", 0, 0, false).id;
  const std::int64_t replaced = table.Open("demo", 0, 0, true).id;
  const std::int64_t idle = table.Open("nobody", 0, 0, false).id;
  const std::int64_t kept = table.Open("nobody", 0, 0, false).id;
  EXPECT_TRUE(table.Close(logged_out));
  EXPECT_FALSE(table.Close(logged_out));
  // Opening "DEMO" exclusively ends the session of "demo" and calls the handler during Open. The
  // "nobody" sessions are opened without the exclusive flag and so stay side by side.
  const std::int64_t replacing = table.Open("DEMO", 0, 0, true).id;
  EXPECT_EQ(closed, (std::vector<std::int64_t>{logged_out, replaced}));
  now += std::chrono::seconds(40);
  // At 40 s these two are renewed, so at 80 s they have been idle for 40 s and survive, while the
  // untouched session has been idle for 80 s, past the 60 s timeout.
  table.Touch(kept);
  table.Touch(replacing);
  now += std::chrono::seconds(40);  // idle for 80 s: ends without a request that names it
  table.Expire();
  EXPECT_EQ(closed, (std::vector<std::int64_t>{logged_out, replaced, idle}));
  // A second sweep finds nothing left to end, so the handler is not called again and the list
  // stays at three.
  table.Expire();
  EXPECT_EQ(closed.size(), 3u);
}

// Works the table with 41000 sessions: 20000 early and 1000 named ones opened at 0 s, then 20000
// late ones at 60 s. With a timeout of 100 s, the counts further down follow from when each group
// was last used, so an added Touch anywhere changes them.
TEST(SessionTableTest, ManySessionsAreFoundByNumberAndUserAndExpireWhenIdle) {
  auto now = std::chrono::steady_clock::time_point{};
  TSessionTable table(std::chrono::seconds(100), [&] { return now; });
  std::vector<std::int64_t> early, late, named;
  std::map<std::int64_t, TSessionSecret> secrets;
  // Keeps the secret of each opened session beside its number, because FullId needs both to find a
  // session again.
  const auto open = [&](const std::string& user, int budget, bool exclusive) {
    const TServerSession session = table.Open(user, budget, 0, exclusive);
    secrets[session.id] = session.secret;
    return session.id;
  };
  for (int i = 0; i < 20000; ++i) early.push_back(open("nobody", i, false));
  for (int i = 0; i < 1000; ++i) named.push_back(open("user" + std::to_string(i), i, true));
  now += std::chrono::seconds(60);
  for (int i = 0; i < 20000; ++i) late.push_back(open("NOBODY", i, false));
  // Only the first 500 early sessions are renewed at 60 s. This splits the early group, so that
  // the later checks can tell expiry by last use from expiry by opening time.
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(table.Touch(early[i]));  // used again at 60 s
  std::set<std::int64_t> all(early.begin(), early.end());
  all.insert(late.begin(), late.end());
  all.insert(named.begin(), named.end());
  // The set drops duplicates, so its size of 20000 + 20000 + 1000 shows that no number was handed
  // out twice.
  EXPECT_EQ(all.size(), 41000u);
  EXPECT_EQ(table.Count(), 41000u);
  // Their low 32 bits are unique as well, none is 0, and with the session's own secret they find
  // the session (calls over CORBA carry no more); the secrets differ, and a secret differing in
  // any byte, or another session's, finds nothing.
  std::set<std::uint32_t> low_bits;
  std::set<TSessionSecret> distinct;
  for (const std::int64_t id : all) {
    const auto low = static_cast<std::uint32_t>(id);
    low_bits.insert(low);
    distinct.insert(secrets[id]);
    // FullId gives back the whole 64-bit number from its low 32 bits and the secret, and gives 0
    // when they do not fit together. That is why no session may have low bits of 0: a hit could
    // not be told from a miss.
    ASSERT_EQ(table.FullId(low, secrets[id]), id);
  }
  EXPECT_EQ(low_bits.size(), all.size());
  EXPECT_EQ(low_bits.count(0), 0u);
  EXPECT_EQ(distinct.size(), all.size());
  const std::int64_t some = late[17];
  for (std::size_t byte = 0; byte < secrets[some].size(); ++byte) {
    TSessionSecret wrong = secrets[some];
    // Flipping one bit makes the byte differ whatever its random value was. Going through each
    // position shows that the comparison covers the whole secret and not just its beginning.
    wrong[byte] ^= 0x01;
    ASSERT_EQ(table.FullId(static_cast<std::uint32_t>(some), wrong), 0) << byte;
  }
  // The neighbour's secret is a valid one, but it belongs to another number, so knowing some live
  // secret does not open a different session.
  EXPECT_EQ(table.FullId(static_cast<std::uint32_t>(some), secrets[late[18]]), 0);
  EXPECT_EQ(table.FullId(static_cast<std::uint32_t>(some), TSessionSecret{}), 0);

  // A named user's login closes that user's session only.
  const std::int64_t again = open("USER7", 0, true);
  EXPECT_FALSE(table.Touch(named[7]));
  // This check also renews the session at 60 s, which is why named[8] is still counted at 150 s
  // along with the new session of USER7.
  EXPECT_TRUE(table.Touch(named[8]));
  EXPECT_TRUE(table.UserHasSession("user7"));

  // At 150 s, what was last used at 0 s is gone; what was used at 60 s stays.
  now += std::chrono::seconds(90);
  // At 150 s there remain the 20000 late sessions, the 500 renewed early ones, named[8] and the
  // new USER7 session, each idle for 90 s. Count leaves out the expired ones although Expire was
  // not called.
  EXPECT_EQ(table.Count(), 20000u + 500u + 2u);
  EXPECT_EQ(table.FullId(static_cast<std::uint32_t>(early[600]), secrets[early[600]]), 0);
  EXPECT_EQ(table.FullId(static_cast<std::uint32_t>(early[6]), secrets[early[6]]), early[6]);
  // Besides checking, this loop renews the survivors at 150 s, and so sets up the next step. The
  // budget equal to i shows that each number still leads to its own session after the mass expiry.
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(table.Touch(early[i]).has_value(), i < 500) << i;
    ASSERT_EQ(table.Touch(late[i])->budget_id, i) << i;
  }
  EXPECT_FALSE(table.UserHasSession("user9"));
  // UserHasSession does not count as use: the USER7 session keeps its last use at 60 s and is gone
  // at the next step, at 240 s.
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

// The limits {5, 3} allow five sessions in all and three for one address. The messages tell which
// limit refused a login, so the order in which the table checks them is part of what is tested.
TEST(SessionTableTest, SessionsAreCappedInAllAndPerAddress) {
  auto now = std::chrono::steady_clock::time_point{};
  TSessionTable table(std::chrono::seconds(60), [&] { return now; }, {5, 3});
  std::vector<std::int64_t> closed;
  table.SetClosedHandler([&](std::int64_t id) { closed.push_back(id); });
  const std::string per_address =
      "Вход невозможен: с адреса 10.0.0.1 уже открыто 3 сессий, больше нельзя. Закройте ненужные "
      "сессии или повторите вход позже.";
  const std::string in_all =
      "Вход невозможен: на сервере уже открыто 5 сессий, больше нельзя. Повторите вход позже.";
  std::vector<std::int64_t> first;
  for (int i = 0; i < 3; ++i) first.push_back(table.Open("nobody", 0, 0, false, "10.0.0.1").id);
  EXPECT_EQ(ErrorOf([&] { table.Open("nobody", 0, 0, false, "10.0.0.1"); }), per_address);
  // An exclusive login gets no exemption by itself: demo has no session yet that it could replace,
  // so it would be the fourth of this address.
  EXPECT_EQ(ErrorOf([&] { table.Open("demo", 0, 0, true, "10.0.0.1"); }), per_address);
  const std::int64_t demo = table.Open("demo", 0, 0, true, "10.0.0.2").id;
  table.Open("nobody", 0, 0, false, "10.0.0.2");
  EXPECT_EQ(ErrorOf([&] { table.Open("nobody", 0, 0, false, "10.0.0.3"); }), in_all);
  // A login without an address still counts towards the total, and is refused with the same
  // message as the others.
  EXPECT_EQ(ErrorOf([&] { table.Open("nobody", 0, 0, false); }), in_all);
  EXPECT_EQ(table.Count(), 5u);
  // None of the four refused logins may have closed a session on its way to failing; a login that
  // is turned away leaves the table as it was.
  EXPECT_TRUE(closed.empty());
  // A named user logging in again replaces its own session, also when the table is full; its
  // replaced session is handed to the handler though the table stayed full.
  const std::int64_t demo_again = table.Open("DEMO", 0, 0, true, "10.0.0.4").id;
  EXPECT_EQ(closed, std::vector<std::int64_t>{demo});
  EXPECT_TRUE(table.Touch(demo_again));
  // A session that ends frees its address's place, whether closed or idle too long.
  EXPECT_TRUE(table.Close(first[0]));
  first[0] = table.Open("nobody", 0, 0, false, "10.0.0.1").id;
  // Both limits are reached here, with three sessions from this address and five in all, and the
  // message is the one for the whole server. So the total is checked first; the earlier refusals
  // by address came when the total still had room.
  EXPECT_EQ(ErrorOf([&] { table.Open("nobody", 0, 0, false, "10.0.0.1"); }), in_all);
  // After 61 s all five sessions are past the timeout. Three logins then succeed with no call to
  // Expire between, so Open itself must discount expired sessions before it applies the limits.
  now += std::chrono::seconds(61);
  for (int i = 0; i < 3; ++i) table.Open("nobody", 0, 0, false, "10.0.0.1");
  EXPECT_EQ(table.Count(), 3u);
}

// Sessions of "nobody", in any letter case, last 10 s here, and those of named users the table's
// 60 s. Times since the start: used is renewed at 6 s and 11 s, idle is gone at 11 s, used is gone
// at 22 s.
TEST(SessionTableTest, AnonymousSessionsCloseAfterTheShorterTimeout) {
  auto now = std::chrono::steady_clock::time_point{};
  TSessionLimits limits;
  limits.anonymous_timeout = std::chrono::seconds(10);
  TSessionTable table(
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
  // The steps add up to 6 + 5 + 11 + 38 = 60 s, exactly the timeout. A session ends when it has
  // been idle for longer than the timeout, not when it just reaches it.
  now += std::chrono::seconds(38);  // 60 s idle: the named user's session is still there
  EXPECT_TRUE(table.Touch(named));

  // An anonymous timeout longer than the table's does not keep anonymous sessions longer.
  limits.anonymous_timeout = std::chrono::seconds(600);
  TSessionTable short_table(
      std::chrono::seconds(5), [&] { return now; }, limits);
  // The shorter of the two timeouts applies: with 5 s for the table and 600 s for anonymous
  // sessions, 6 s of idling ends this one.
  const std::int64_t anonymous = short_table.Open("nobody", 0, 0, false).id;
  now += std::chrono::seconds(6);
  EXPECT_FALSE(short_table.Touch(anonymous));
}

// The delay of an address doubles with each failure up to its bound and starts afresh after a
// quiet time; each address gets a line per interval; beyond the addresses remembered, new ones
// share one record.
TEST(UnknownSessionsTest, DelaysGrowToTheirBoundPerAddressAndLinesComeOncePerInterval) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> slept;
  TUnknownSessionSettings settings;
  // A small bound lets four or five addresses reach the shared record.
  settings.max_addresses = 3;
  // The three functions stand in for the log, the clock and the sleep. The last one only records
  // the delay, so the test checks a second-long delay without waiting for it.
  TUnknownSessions unknown(
      settings, [&](const std::string& line) { lines.push_back(line); }, [&] { return now; },
      [&](std::chrono::milliseconds ms) { slept.push_back(ms); });
  using ms = std::chrono::milliseconds;
  // Each delay is twice the one before: 10, 20, up to 640 ms. The next would be 1280 ms and is cut
  // to the bound of 1000 ms, where it stays.
  const std::vector<ms> growing = {ms(10),  ms(20),   ms(40),   ms(80),   ms(160), ms(320),
                                   ms(640), ms(1000), ms(1000), ms(1000), ms(1000)};
  for (std::size_t i = 0; i < growing.size(); ++i) {
    EXPECT_EQ(unknown.Fail("10.0.0.1"), growing[i]) << i;
    now += std::chrono::seconds(1);
  }
  // These hundred calls come at 11 s, one second after the line written at 10 s, so they write no
  // line and are carried over to the next one.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(unknown.Fail("10.0.0.1"), ms(1000));
  EXPECT_EQ(slept.size(), growing.size() + 100);
  // Another address starts at the first delay; after a quiet minute the first does again.
  EXPECT_EQ(unknown.Fail("10.0.0.2"), ms(10));
  // 61 s after its last failure the address starts at 10 ms again. Its call also writes a line,
  // which reports 101 calls: the hundred held back and this one.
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
  TUnknownSessionSettings settings;
  settings.waiting_per_address = 2;
  settings.waiting_in_all = 3;
  std::mutex mutex;
  std::condition_variable changed;
  int sleeping = 0;
  bool release = false;
  // The sleep blocks until the test sets release, so calls stay in their delay for as long as the
  // checks need, and the length of the delay plays no part.
  TUnknownSessions unknown(settings, {}, {}, [&](std::chrono::milliseconds) {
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
    // The predicate is checked before waiting, so it makes no difference whether the thread fell
    // asleep before or after this lock was taken. The 30 s only bound a run in which a call never
    // reaches its sleep.
    ASSERT_TRUE(
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return sleeping == before; }));
  }
  EXPECT_TRUE(unknown.Refuse("10.0.0.1"));   // two of its own wait
  // This address has just one call waiting and its own limit is two, so the refusal comes from the
  // limit in all.
  EXPECT_TRUE(unknown.Refuse("10.0.0.2"));   // all three places are taken, and it failed lately
  EXPECT_FALSE(unknown.Refuse("10.0.0.3"));  // it has not failed
  {
    // The flag is set under the mutex that the sleepers' wait uses. Otherwise a thread could test
    // the flag, miss the notification and sleep on, and the join below would hang.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (std::thread& thread : waiting) thread.join();
  // The address failed a moment ago, but after the joins none of its calls is waiting, so it is
  // let through again. A recent failure matters only while the places are taken.
  EXPECT_FALSE(unknown.Refuse("10.0.0.1"));
  // The three failed calls and the two refused ones make five; calls that Refuse lets through are
  // not counted.
  EXPECT_EQ(unknown.Count(), 5u);
}

// A stored password has four parts divided by dollar signs: the algorithm, the iterations, the
// salt and the hash. Clients send PasswordDigest of the password, and Verify checks that digest
// against the stored form.
TEST(UserStoreTest, StoredDigestsVerifyTheLoginDigestOnly) {
  TUserStore users;
  const std::string stored = TUserStore::MakeStoredDigest("Пароль", 10);
  EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$10$"));
  // The first five characters of the login digest are its prefix and are cut off before the
  // search. The digest itself must not appear in the stored text, since it is what a client logs
  // in with.
  EXPECT_EQ(stored.find(PasswordDigest("Пароль").substr(5)), std::string::npos);
  users.AddUser("Иванов", stored);
  // User names match without regard to case, also in Cyrillic, and CanonicalName gives the
  // spelling used in AddUser. The password keeps its case, and the plain password is refused where
  // its digest is expected.
  EXPECT_TRUE(users.Verify("ИВАНОВ", PasswordDigest("Пароль")));
  EXPECT_EQ(users.CanonicalName("иванов"), "Иванов");
  EXPECT_FALSE(users.Verify("Иванов", PasswordDigest("пароль")));
  EXPECT_FALSE(users.Verify("Иванов", "Пароль"));
  EXPECT_FALSE(users.Verify("Петров", PasswordDigest("Пароль")));
  // Two stored forms of one password differ by their salt.
  EXPECT_NE(TUserStore::MakeStoredDigest("x", 10), TUserStore::MakeStoredDigest("x", 10));

  // Each entry breaks one part of the form: a bare login digest, a hash of 63 digits instead of
  // 64, zero iterations, an empty salt, a salt that is not hex, another algorithm, and nothing at
  // all. AddUser refuses them itself, so a bad entry shows when it is added and not at the first
  // login.
  for (const std::string& bad : std::vector<std::string>{
           "ver3:D41D8CD98F00B204E9800998ECF8427E", "pbkdf2-sha256$10$00$" + std::string(63, 'a'),
           "pbkdf2-sha256$0$00$" + std::string(64, 'a'),
           "pbkdf2-sha256$10$$" + std::string(64, 'a'),
           "pbkdf2-sha256$10$zz$" + std::string(64, 'a'),
           "pbkdf2-sha1$10$00$" + std::string(64, 'a'), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ErrorOf([&] { users.AddUser("x", bad); }),
              "EUserStoreError: The stored password of user \"x\" is not of the form "
              "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>");
  }
}

// Loads the file that MakeDemoRelease writes. Port 0 leaves the choice of a free port to the
// system, so servers started from these settings do not collide on a fixed one.
TEST(ServerSettingsTest, ReadsTheDemoSettings) {
  TempDir dir;
  const TDemoRelease demo = MakeDemoRelease(dir.str());
  const TServerSettings settings = TServerSettings::Load(demo.settings_file);
  EXPECT_EQ(settings.release.folder, dir.str() + "/release");
  EXPECT_EQ(settings.release.update_kind, "2");
  EXPECT_EQ(settings.release.path_list, "\\\\fileserver\\ClientUpdater;\\\\backup\\ClientUpdater");
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, 0);
  EXPECT_TRUE(settings.users.Verify("nobody", PasswordDigest("")));
  EXPECT_TRUE(settings.users.Verify("demo", PasswordDigest("demo")));
}

// An SSL port whose files cannot be used keeps the server from starting, with the file named;
// the process can serve CORBA afterwards all the same.
TEST(ServerSettingsTest, CorbaSslFilesThatCannotBeReadStopTheStart) {
  TempDir dir;
  const TDemoRelease demo = MakeDemoRelease(dir.str());
  TServerSettings settings = TServerSettings::Load(demo.settings_file);
  settings.log_file = dir.str() + "/requests.log";
  settings.corba_ssl_port = 0;
  settings.corba_certificate_file = dir.str() + "/none.pem";
  settings.corba_key_file = dir.str() + "/none.key";
  settings.corba_authority_file = dir.str() + "/none-ca.pem";
  // The copy must be taken before settings is moved into the first server, since nothing may be
  // relied on in the moved-from object.
  TServerSettings plain = settings;
  {
    TAppServer server(std::move(settings));
    // None of the three files exists, and the message names the certificate, so that one is read
    // first.
    EXPECT_EQ(ErrorOf([&] { server.Bind(); }),
              "Exception: Cannot serve CORBA over SSL: cannot read the certificate " + dir.str() +
                  "/none.pem");
  }
  // A port of -1 turns the SSL listener off, while 0 asks for any free port. The missing files are
  // still named in these settings, but without an SSL port they do not stop the start.
  plain.corba_ssl_port = -1;
  plain.corba_port = 0;
  TAppServer server(std::move(plain));
  server.Bind();
  EXPECT_NE(server.CorbaPort(), 0);
  // Without an SSL listener the port reads 0, not the -1 of the settings.
  EXPECT_EQ(server.CorbaSslPort(), 0);
}

TEST(ServerSettingsTest, UnusableSettingsNameTheirKey) {
  TempDir dir;
  stdfs::create_directory(dir / "release");
  WriteFile(dir / "description.xml", "<RESOURCELIST/>");
  WriteFile(dir / "empty.xml", " \r\n");
  WriteFile(dir / "broken.xml", "<RESOURCELIST><RESOURCE></RESOURCELIST>");
  const std::string file = (dir / "server.ini").string();
  // A valid minimum to which most cases add their fault, so the added lines alone can cause the
  // error. The relative paths in it are resolved against the settings file's own folder.
  const std::string good = "[RELEASE]\nFolder=release\nResourceDescriptionFile=description.xml\n";
  // Each message must name the section and key to be corrected, with the value or the path. Where
  // two settings belong together, the missing one is named: KeyFile alone gives an error for
  // CertificateFile. The broken.xml case also has a valid inline description, which does not hide
  // the fault in the file.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"[RELEASE]\n", "[RELEASE] Folder: no release folder is named"},
      {"[RELEASE]\nFolder=nowhere\n", "[RELEASE] Folder: no folder " + dir.str() + "/nowhere"},
      {"[RELEASE]\nFolder=release\nResourceDescription=<RESOURCELIST\n",
       "[RELEASE] ResourceDescription: the resource description is not XML"},
      {"[RELEASE]\nFolder=release\nResourceDescriptionFile=none.xml\n",
       "[RELEASE] ResourceDescriptionFile: no file " + dir.str() + "/none.xml"},
      {"[RELEASE]\nFolder=release\n",
       "[RELEASE] ResourceDescription: no resource description is given (ResourceDescriptionFile "
       "names its file, ResourceDescription holds it inline)"},
      {"[RELEASE]\nFolder=release\nResourceDescriptionFile=empty.xml\n",
       "[RELEASE] ResourceDescriptionFile: the resource description " + dir.str() +
           "/empty.xml is empty"},
      {"[RELEASE]\nFolder=release\nResourceDescriptionFile=broken.xml\n"
       "ResourceDescription=<RESOURCELIST/>\n",
       "[RELEASE] ResourceDescriptionFile: the resource description " + dir.str() +
           "/broken.xml is not XML"},
      {good + "UpdateKind=3\n", "[RELEASE] UpdateKind: \"3\" is not 1, 2 or 4"},
      {good + "[SERVER]\nPort=70000\n", "[SERVER] Port: \"70000\" is not a number from 0 to 65535"},
      {good + "[SERVER]\nThreads=many\n",
       "[SERVER] Threads: \"many\" is not a number from 1 to 1024"},
      {good + "[SERVER]\nKeyFile=key.pem\n",
       "[SERVER] CertificateFile: HTTPS needs both CertificateFile and KeyFile"},
      {good + "[SERVER]\nCorbaSSLPort=2002\nCorbaCertificateFile=c.pem\nCorbaKeyFile=k.pem\n",
       "[SERVER] CorbaAuthorityFile: CorbaSSLPort needs it"},
      {good + "[SERVER]\nCorbaSSLPort=-2\n",
       "[SERVER] CorbaSSLPort: \"-2\" is not a number from -1 to 65535"},
      {good + "[JOBS]\nMaxJobsPerSession=0\n",
       "[JOBS] MaxJobsPerSession: \"0\" is not a number from 1 to 4096"},
      {good + "[JOBS]\nMaxJobsPerUser=0\n",
       "[JOBS] MaxJobsPerUser: \"0\" is not a number from 1 to 4096"},
      {good + "[SERVER]\nMaxSessionsPerAddress=-1\n",
       "[SERVER] MaxSessionsPerAddress: \"-1\" is not a number from 0 to 16777216"},
      {good + "[JOBS]\nDemoStepMilliseconds=-5\n",
       "[JOBS] DemoStepMilliseconds: \"-5\" is not a number from 0 to 60000"},
      {good + "[SERVER]\nRefuseAnonymousLogin=sometimes\n",
       "[SERVER] RefuseAnonymousLogin: \"sometimes\" is not TRUE or FALSE"},
      {good + "[USERS]\nnobody\n", "[USERS] nobody: no stored password digest"},
      {good + "[USERS]\nnobody=ver3:D41D8CD98F00B204E9800998ECF8427E\n",
       "[USERS] nobody: The stored password of user \"nobody\" is not of the form "
       "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>"},
  };
  // The same file is rewritten for each case, so Load must read it afresh each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(file, c.text);
    EXPECT_EQ(ErrorOf([&] { TServerSettings::Load(file); }),
              "ESettingsError: Settings file " + file + ": " + c.message);
  }
  EXPECT_EQ(ErrorOf([&] { TServerSettings::Load(file + ".missing"); }),
            "ESettingsError: Settings file " + file + ".missing: the file does not exist");
  // Inline texts and defaults.
  WriteFile(file, "[RELEASE]\nFolder=" + (dir / "release").string() +
                      "\nResourceDescription=<RESOURCELIST/>\nUpdateServerIni=[A]\n"
                      "[SERVER]\nPort=8080\nSessionTimeout=0\n; a comment\n[USERS]\n; none\n"
                      "[JOBS]\nMaxJobs=3\nMaxJobMemory=1000\nInlinePacketSize=0\n");
  const TServerSettings settings = TServerSettings::Load(file);
  EXPECT_EQ(settings.release.resource_description, "<RESOURCELIST/>");
  EXPECT_EQ(settings.release.update_server_ini, "[A]");
  EXPECT_EQ(settings.release.update_kind, "2");  // the server update when none is named
  EXPECT_EQ(settings.port, 8080);
  // A given 0 is kept as 0 and does not fall back to the default; the same holds for
  // InlinePacketSize below.
  EXPECT_EQ(settings.session_timeout.count(), 0);
  EXPECT_EQ(settings.threads, 32);
  EXPECT_EQ(settings.jobs.limits.max_jobs, 3u);
  EXPECT_EQ(settings.jobs.limits.max_job_memory, 1000u);
  EXPECT_EQ(settings.jobs.inline_packet_size, 0u);
  EXPECT_EQ(settings.jobs.limits.max_jobs_per_session, 4u);
  EXPECT_EQ(settings.jobs.max_transfers_per_session, 16u);
  EXPECT_EQ(settings.jobs.demo.step.count(), 500);
  // One user or address runs half of the jobs at most; the budgets' defaults.
  EXPECT_EQ(settings.jobs.limits.max_jobs_per_user, 1u);
  EXPECT_EQ(settings.jobs.limits.max_jobs_per_address, 1u);
  EXPECT_EQ(settings.jobs.limits.max_result_memory, 256u << 20);
  EXPECT_EQ(settings.sessions.max_sessions, 10000u);
  EXPECT_EQ(settings.sessions.max_per_address, 1000u);
  EXPECT_EQ(settings.sessions.anonymous_timeout.count(), 600);

  // Here the budgets are given in the file, and the given values replace the defaults checked
  // above, including the derived ones: five jobs per user and six per address.
  WriteFile(file, "[RELEASE]\nFolder=" + (dir / "release").string() +
                      "\nResourceDescription=<RESOURCELIST/>\n[SERVER]\nMaxSessions=0\n"
                      "MaxSessionsPerAddress=7\nAnonymousSessionTimeout=30\n[JOBS]\n"
                      "MaxJobsPerUser=5\nMaxJobsPerAddress=6\nMaxResultMemory=0\n");
  const TServerSettings budgets = TServerSettings::Load(file);
  EXPECT_EQ(budgets.sessions.max_sessions, 0u);
  EXPECT_EQ(budgets.sessions.max_per_address, 7u);
  EXPECT_EQ(budgets.sessions.anonymous_timeout.count(), 30);
  EXPECT_EQ(budgets.jobs.limits.max_jobs_per_user, 5u);
  EXPECT_EQ(budgets.jobs.limits.max_jobs_per_address, 6u);
  EXPECT_EQ(budgets.jobs.limits.max_result_memory, 0u);
}

// A settings file with a release and its description alone serves the updater's anonymous login
// and proposes the server update; USERS may give the anonymous user a password, and
// RefuseAnonymousLogin turns it away whatever USERS says.
TEST(ServerSettingsTest, AnonymousLoginWorksFromAMinimalFileUnlessRefused) {
  TempDir dir;
  stdfs::create_directory(dir / "release");
  WriteFile(dir / "description.xml", "<RESOURCELIST/>");
  const std::string file = (dir / "server.ini").string();
  const std::string minimal =
      "[RELEASE]\nFolder=release\nResourceDescriptionFile=description.xml\n";
  // An entry for nobody replaces the anonymous user's empty password, so the same login with an
  // empty password fails in one case and with "secret" succeeds in another.
  const std::string secret = "nobody=" + TUserStore::MakeStoredDigest("secret", 10) + "\n";
  const std::string demo = "Demo=" + TUserStore::MakeStoredDigest("demo", 10) + "\n";
  constexpr char kRefused[] = "Анонимный вход запрещён настройками сервера.";
  constexpr char kBadLogin[] = "Неверное имя пользователя или пароль.";
  const struct {
    std::string settings;
    std::string password;
    std::string error;  // empty: the login succeeds
  } cases[] = {
      {minimal, "", ""},
      {minimal + "[USERS]\n" + demo, "", ""},  // other users leave the anonymous one in place
      {minimal + "[USERS]\n" + secret, "", kBadLogin},
      {minimal + "[USERS]\n" + secret, "secret", ""},
      {minimal + "[SERVER]\nRefuseAnonymousLogin=true\n", "", kRefused},
      {minimal + "[SERVER]\nRefuseAnonymousLogin=TRUE\n[USERS]\n" + secret, "secret", kRefused},
      {minimal + "[SERVER]\nRefuseAnonymousLogin=FALSE\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + " password " + c.password);
    WriteFile(file, c.settings);
    // Each case builds the whole chain from the file: settings, publisher, sessions, dispatcher.
    // The dispatcher is declared last and is therefore destroyed first, while the objects it was
    // given still exist.
    TServerSettings settings = TServerSettings::Load(file);
    TReleasePublisher releases(settings.release);
    TSessionTable sessions(std::chrono::seconds(60));
    TTaskDispatcher dispatcher(releases, settings.users, sessions, settings.jobs);
    TServerCall call;
    call.method = "job_process";
    call.task = "<SESSIONPROVIDER action=\"login\" LOGIN=\"nobody\" PASSWORD=\"" +
                PasswordDigest(c.password) + "\" BUDGET_ID=\"0\" CURDATE=\"2024-03-01\"/>";
    const TServerReply login = dispatcher.Dispatch(call);
    // A refused login has no session, so the case ends here. The two messages keep a wrong
    // password apart from anonymous login being turned off, which is reported even when the
    // password is right.
    if (!c.error.empty()) {
      EXPECT_TRUE(login.failed);
      EXPECT_EQ(login.error, c.error);
      continue;
    }
    ASSERT_FALSE(login.failed) << login.text;
    // The number from the login reply goes into the next call, as a client would do it; the
    // description is then asked for within that session.
    call.session_id =
        std::stoll(ElementFromText(login.text, true).Attribute("SESSION_ID").value_or("0"));
    call.task = "<CLIENTUPDATE action='get_resource_description' />";
    const TServerReply description = dispatcher.Dispatch(call);
    // The file names no update kind, so the reply shows that the default of 2 gets through the
    // publisher to the client.
    EXPECT_EQ(ElementFromText(description.text, true).Attribute("client_update_type_default"), "2");
  }
}

// The listing walks the release with the client's inventory: masks are relative to the folder,
// ignore letter case, take subfolders only where they name them, and never reach further down.
TEST(ReleaseListingTest, ShowsWhatEachMaskSelectsAndWhatNoneDoes) {
  TempDir dir;
  // The names differ in case from the masks below, and deep.fr3 lies one folder below what the
  // Reports mask names, so it must end up among the files that no mask selects.
  for (const char* name : {"MainController.exe", "Controls.OCX", "Qel2Clnt.ini", "UPDATER.EXE",
                           "Reports/a.fr3", "Reports/Sub/deep.fr3", "readme.txt", "Data/c.dat"}) {
    stdfs::create_directories((dir / "release" / name).parent_path());
    WriteFile(dir / "release" / name, "x");
  }
  TReleaseSettings release;
  release.folder = (dir / "release").string();
  release.resource_description =
      "<RESOURCELIST><RESOURCE>"
      "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление\" REQUIRED=\"1\"><ITEM>"
      "<ITEM PATH=\"UPDATER.EXE\"/></ITEM></RESOURCE>"
      "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиент\" REQUIRED=\"1\"><ITEM>"
      "<ITEM PATH=\"MAINCONTROLLER.EXE\"/><ITEM PATH=\"*.ocx\"/><ITEM PATH=\"Reports\\*.FR3\"/>"
      "<ITEM PATH=\"*.bpl\"/></ITEM></RESOURCE>"
      "<RESOURCE NAME=\"INI\" CAPTION=\"Настройки\"><ITEM><ITEM PATH=\"*.INI\"/></ITEM></RESOURCE>"
      "<RESOURCE NAME=\"EMPTY\"/>"
      "</RESOURCE></RESOURCELIST>";
  // The whole text is compared, so order counts too: resources and masks come as the description
  // gives them, and the unselected files are sorted without regard to case, with readme.txt before
  // Reports. By byte values the capital R would come first.
  EXPECT_EQ(
      ListRelease(release),
      "Release folder " + release.folder +
          "\n"
          "Resource UPDATER \"Обновление\", required, never updated (the updater's own files)\n"
          "  UPDATER.EXE\n"
          "    UPDATER.EXE\n"
          "Resource CLIENT \"Клиент\", required\n"
          "  MAINCONTROLLER.EXE\n"
          "    MainController.exe\n"
          "  *.ocx\n"
          "    Controls.OCX\n"
          "  Reports\\*.FR3\n"
          "    Reports\\a.fr3\n"
          "  *.bpl\n"
          "    (no file)\n"
          "Resource INI \"Настройки\", optional\n"
          "  *.INI\n"
          "    Qel2Clnt.ini\n"
          "Resource EMPTY \"\", optional\n"
          "  (no mask)\n"
          "Files no mask selects\n"
          "  Data\\c.dat\n"
          "  readme.txt\n"
          "  Reports\\Sub\\deep.fr3\n");
}

TEST(ChecksumCacheTest, ReadsAFileAgainOnlyWhenItChanged) {
  TempDir dir;
  const std::string path = WriteFile(dir / "a.bin", "first");
  const std::string win = fs::WindowsPath(path);
  // Sets the access and modification times to a whole second. The ASSERT is allowed here because
  // the lambda returns nothing.
  const auto set_time = [&](std::int64_t sec) {
    const struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // The time lies far in the past, so the file does not count as just written and its checksum may
  // be kept. Without this, the second call would read the file again and FilesRead would be 2.
  set_time(1600000000);
  TChecksumCache cache;
  const std::uint32_t first = cache.FileCrc(win);
  EXPECT_EQ(cache.FileCrc(win), first);
  EXPECT_EQ(cache.FilesRead(), 1u);

  // "first" and "other" both have five bytes, so only the changed time can tell the cache that the
  // contents differ.
  WriteFile(path, "other");  // same size, new time
  set_time(1600000001);
  EXPECT_NE(cache.FileCrc(win), first);
  EXPECT_EQ(cache.FilesRead(), 2u);

  // A file just written is not trusted to the cache: it may change again within the same tick.
  WriteFile(path, "third");
  // The file now carries the present time, so both calls read it and the count goes from 2 to 4,
  // although the contents stay the same between them.
  EXPECT_EQ(cache.FileCrc(win), cache.FileCrc(win));
  EXPECT_EQ(cache.FilesRead(), 4u);

  // rfind from position 0 finds the prefix only at the very start, so this checks the class name
  // and leaves the text after it open.
  EXPECT_EQ(ErrorOf([&] { cache.FileCrc(win + ".none"); }).rfind("EFOpenError: ", 0), 0u);
}

TEST(ResourceMasksTest, MaskPathsMatchAsTheInventoryTakesFiles) {
  // A star does not cross a backslash, so "*.ocx" takes no file in Sub. Case is ignored, also in
  // Cyrillic, a slash in the mask stands for a backslash, and an empty mask matches nothing.
  const struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"a.OCX", "*.ocx", true},
      {"Sub\\a.ocx", "*.ocx", false},
      {"Reports\\a.fr3", "Reports\\*.fr3", true},
      {"REPORTS\\A.FR3", "reports\\*.fr3", true},
      {"Reports", "Reports\\*.fr3", true},  // a file named like the folder part is taken too
      {"Reports\\Sub\\a.fr3", "Reports\\*.fr3", false},
      {"Отчёты\\Баланс.fr3", "ОТЧЁТЫ\\*.FR3", true},
      {"Reports\\a.fr3", "Reports/*.fr3", true},
      {"a.ocx", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mask);
    EXPECT_EQ(MatchesMaskPath(c.name, c.mask), c.match);
  }
  // The second group is named B but is not a RESOURCE element, so its mask must not be taken. The
  // real B repeats a mask of A in another case and has one ITEM without a PATH.
  const XmlElement root = ElementFromText(
      "<RESOURCELIST><RESOURCE>"
      "<RESOURCE NAME=\"A\"><ITEM><ITEM PATH=\"*.OCX\"/><ITEM PATH=\"x.exe\"/></ITEM></RESOURCE>"
      "<OTHER NAME=\"B\"><ITEM><ITEM PATH=\"skipped\"/></ITEM></OTHER>"
      "<RESOURCE NAME=\"B\"><ITEM><ITEM PATH=\"*.ocx\"/><ITEM/><ITEM PATH=\"y\"/></ITEM></RESOURCE>"
      "<RESOURCE NAME=\"C\"><ITEM><ITEM PATH=\"z\"/></ITEM></RESOURCE>"
      "</RESOURCE></RESOURCELIST>",
      true);
  // The masks come in document order, A before B, although b was asked for first, and the names
  // match without regard to case. "*.ocx" from B is dropped as a repeat of "*.OCX", the ITEM
  // without a PATH gives an empty mask, and C was not asked for.
  EXPECT_EQ(CollectResourceMasks(root, {"b", "A"}),
            (std::vector<std::string>{"*.OCX", "x.exe", "", "y"}));
  // An empty list of names selects no resource; it does not stand for all of them.
  EXPECT_TRUE(CollectResourceMasks(root, {}).empty());
}

}  // namespace
}  // namespace sarnol::testing
