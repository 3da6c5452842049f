#include "server/sessions/user_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/codecs/digests.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kHashSize = 32;
constexpr std::size_t kSaltSize = 16;
// Logins of the anonymous user come with every updater start: keep the work bounded.
constexpr int kMaxIterations = 10000000;

std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool FromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (char c : hex.substr(i, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= c - '0';
      else if (c >= 'a' && c <= 'f')
        value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        value |= c - 'A' + 10;
      else
        return false;
    }
    out += static_cast<char>(value);
  }
  return true;
}

std::string Derive(std::string_view login_digest, std::string_view salt, int iterations) {
  std::string out(kHashSize, '\0');
  if (PKCS5_PBKDF2_HMAC(login_digest.data(), static_cast<int>(login_digest.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw Exception("PBKDF2 failed");
  }
  return out;
}

}  // namespace

void UserStore::AddUser(std::string_view name, std::string_view stored_digest) {
  const auto fail = [&] {
    throw UserStoreError("The stored password of user \"" + std::string(name) +
                         "\" is not of the form " + std::string(kScheme) +
                         "$<iterations>$<salt hex>$<hash hex>");
  };
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = stored_digest.find('$', start);
    parts.push_back(stored_digest.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  Entry entry;
  entry.name = std::string(name);
  if (name.empty() || parts.size() != 4 || parts[0] != kScheme ||
      !TryStrToInt(parts[1], entry.iterations) || entry.iterations < 1 ||
      entry.iterations > kMaxIterations || !FromHex(parts[2], entry.salt) || entry.salt.empty() ||
      !FromHex(parts[3], entry.hash) || entry.hash.size() != kHashSize) {
    fail();
  }
  if (anonymous_refused_ && SameText(name, kAnonymousUser)) return;
  users_[UpperCase(name)] = std::move(entry);
}

void UserStore::RefuseAnonymous() {
  users_.erase(UpperCase(kAnonymousUser));
  anonymous_refused_ = true;
}

bool UserStore::HasUser(std::string_view name) const {
  return users_.count(UpperCase(name)) > 0;
}

std::string UserStore::CanonicalName(std::string_view name) const {
  const auto it = users_.find(UpperCase(name));
  return it == users_.end() ? std::string() : it->second.name;
}

bool UserStore::Verify(std::string_view name, std::string_view password_digest) const {
  const auto it = users_.find(UpperCase(name));
  if (it == users_.end()) return false;
  const Entry& entry = it->second;
  const std::string hash = Derive(password_digest, entry.salt, entry.iterations);
  return CRYPTO_memcmp(hash.data(), entry.hash.data(), kHashSize) == 0;
}

std::string UserStore::MakeStoredDigest(std::string_view password, int iterations) {
  std::string salt(kSaltSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
      1) {
    throw Exception("No random bytes for a password salt");
  }
  const std::string hash = Derive(PasswordDigest(std::string(password)), salt, iterations);
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + ToHex(salt) + "$" +
         ToHex(hash);
}

}  // namespace sarnol
