// The users of the server and their stored password digests. A stored digest is
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>", derived from the password digest that the
// client sends ("ver3:" and MD5), so the settings file never holds a value that logs a user in.
// Immutable after loading; safe to read from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "client/platform/runtime/exceptions.h"

namespace sarnol {

// A stored digest that cannot be read.
class UserStoreError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EUserStoreError"; }
};

class UserStore {
 public:
  // The name of the anonymous user, whose password is empty.
  static constexpr std::string_view kAnonymousUser = "nobody";
  static constexpr int kDefaultIterations = 10000;

  // Adds or replaces a user; names are compared without regard to letter case. Raises
  // UserStoreError naming the user when the stored digest is malformed.
  void AddUser(std::string_view name, std::string_view stored_digest);
  bool HasUser(std::string_view name) const;
  // True when the user exists and the password digest sent at login matches the stored one.
  bool Verify(std::string_view name, std::string_view password_digest) const;
  // The user's name as the settings spell it; empty for an unknown user.
  std::string CanonicalName(std::string_view name) const;
  // Removes the anonymous user for good: a later AddUser of it is ignored.
  void RefuseAnonymous();
  bool AnonymousRefused() const noexcept { return anonymous_refused_; }

  // The stored form of a password: a random salt and PBKDF2 over its login digest.
  static std::string MakeStoredDigest(std::string_view password,
                                      int iterations = kDefaultIterations);

 private:
  struct Entry {
    std::string name;
    int iterations = 0;
    std::string salt;
    std::string hash;
  };
  std::map<std::string, Entry> users_;  // by upper-cased name
  bool anonymous_refused_ = false;
};

}  // namespace sarnol
