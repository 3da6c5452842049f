// The user store: stored digests that verify the login's password digest and nothing else.
#include "server/sessions/user_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/kernel/codecs/digests.h"
#include "tests/support/expect_error.h"

namespace sarnol::testing {
namespace {

TEST(UserStoreTest, StoredDigestsVerifyTheLoginDigestOnly) {
  UserStore users;
  // The count of 10 comes back as the second field of the stored text, which the prefix check
  // below relies on.
  const std::string stored = UserStore::MakeStoredDigest("Пароль", 10);
  EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$10$"));
  // Dropping the first five characters leaves the tail of the login digest, so storing it under a
  // different prefix would fail too.
  EXPECT_EQ(stored.find(PasswordDigest("Пароль").substr(5)), std::string::npos);
  users.AddUser("Иванов", stored);
  // User names match in any letter case, Cyrillic included, while CanonicalName returns the
  // spelling given to AddUser.
  EXPECT_TRUE(users.Verify("ИВАНОВ", PasswordDigest("Пароль")));
  EXPECT_EQ(users.CanonicalName("иванов"), "Иванов");
  // The password keeps its case, its plain text does not pass for its digest, and an unknown user
  // yields false rather than an error.
  EXPECT_FALSE(users.Verify("Иванов", PasswordDigest("пароль")));
  EXPECT_FALSE(users.Verify("Иванов", "Пароль"));
  EXPECT_FALSE(users.Verify("Петров", PasswordDigest("Пароль")));
  // Two stored forms of one password differ by their salt.
  EXPECT_NE(UserStore::MakeStoredDigest("x", 10), UserStore::MakeStoredDigest("x", 10));

  // Each row breaks the form in its own way: no such fields, 63 hash digits instead of 64, zero
  // iterations, empty salt, non-hex salt, another scheme name, empty text.
  for (const std::string& bad : std::vector<std::string>{
           "ver3:D41D8CD98F00B204E9800998ECF8427E", "pbkdf2-sha256$10$00$" + std::string(63, 'a'),
           "pbkdf2-sha256$0$00$" + std::string(64, 'a'),
           "pbkdf2-sha256$10$$" + std::string(64, 'a'),
           "pbkdf2-sha256$10$zz$" + std::string(64, 'a'),
           "pbkdf2-sha1$10$00$" + std::string(64, 'a'), std::string()}) {
    SCOPED_TRACE(bad);
    ExpectError<UserStoreError>([&] { users.AddUser("x", bad); },
                                "The stored password of user \"x\" is not of the form "
                                "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>");
  }
}

}  // namespace
}  // namespace sarnol::testing
