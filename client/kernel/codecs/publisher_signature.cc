/*
 * Hashes data with SHA-256 and makes, reads and uses Ed25519 keys through OpenSSL's EVP interface.
 * Private keys come in as PEM text and public keys as base64 of 32 raw bytes; both are parsed
 * afresh on each call, so no key object outlives the function that uses it. Unusable keys and
 * failed setup raise SignatureError, while a signature that does not match gives false. A hasher
 * takes any number of Update calls, and Finish leaves it ready for another message.
 */
#include "client/kernel/codecs/publisher_signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <vector>

#include "client/kernel/codecs/base64.h"
#include "client/kernel/codecs/openssl_failure.h"

namespace sarnol {
namespace {

constexpr std::size_t kRawKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

[[noreturn]] void RaiseSignatureError(const std::string& message) {
  SignatureError error(message);
  // Also empties the error queue, so this failure is not reported later as the reason for another
  // one.
  error.SetLogDetail(OpenSslFailure("no error text"));
  throw error;
}

Pkey ReadPrivateKey(const SecretText& pem) {
  const Bio bio(BIO_new_mem_buf(pem.c_str(), static_cast<int>(pem.size())));
  if (!bio) RaiseSignatureError("Нет памяти для ключа подписи");
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) RaiseSignatureError("Текст не является закрытым ключом подписи в формате PEM");
  // PEM can hold other key types, such as RSA, while the callers rely on 32-byte public keys and
  // 64-byte signatures.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    RaiseSignatureError("Закрытый ключ подписи не является ключом Ed25519");
  }
  return key;
}

Pkey ReadPublicKey(std::string_view text) {
  std::vector<std::uint8_t> raw;
  try {
    raw = Base64ToBytes(text);
  } catch (const Exception&) {
    // Undecodable text becomes zero bytes, so the size check below rejects it with the same
    // message as a key of the wrong length.
    raw.clear();
  }
  if (raw.size() != kRawKeySize) {
    throw SignatureError("Открытый ключ издателя не является ключом Ed25519 (base64 32 байт): " +
                         std::string(text.substr(0, 64)));
  }
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key) RaiseSignatureError("Открытый ключ издателя не читается");
  return key;
}

std::string RawPublicKey(EVP_PKEY* key) {
  std::string raw(kRawKeySize, '\0');
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
      size != kRawKeySize) {
    RaiseSignatureError("Открытый ключ не извлекается из закрытого");
  }
  return raw;
}

}  // namespace

struct Sha256Hasher::State {
  MdContext context{EVP_MD_CTX_new()};
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
    RaiseSignatureError("Не удалось начать вычисление SHA-256");
  }
}

// Defaulted here because State is complete only in this file. A moved-from hasher has no state: it
// may be destroyed or assigned to, but Finish, or Update with data, would dereference null.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(const void* data, std::size_t size) {
  if (size > 0 && EVP_DigestUpdate(state_->context.get(), data, size) != 1) {
    RaiseSignatureError("Не удалось вычислить SHA-256");
  }
}

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  // A finalized context takes no more data, so it is initialised again here for the next message.
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &size) != 1 ||
      size != digest.size() ||
      EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
    RaiseSignatureError("Не удалось вычислить SHA-256");
  }
  return digest;
}

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256Hasher hasher;
  hasher.Update(bytes);
  return hasher.Finish();
}

std::string Sha256Hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

// Takes exactly 64 digits, lower case only. Each pair makes one byte: "a3" gives 10 << 4 | 3 =
// 163, while "A3" is refused. On false, digest may already hold the bytes decoded before the bad
// digit.
bool Sha256FromHex(std::string_view hex, Sha256Digest& digest) {
  if (hex.size() != digest.size() * 2) return false;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = value(hex[2 * i]);
    const int low = value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

Ed25519KeyPair GenerateEd25519Key() {
  const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) RaiseSignatureError("Не удалось создать ключ подписи");
  // The PEM is written without a cipher, so its buffer comes from OpenSSL's secure heap when the
  // program has set one up.
  const Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    RaiseSignatureError("Не удалось записать ключ подписи");
  }
  char* data = nullptr;
  // The data pointer refers to the BIO's own buffer, so the text is copied by length while bio is
  // alive.
  const long size = BIO_get_mem_data(bio.get(), &data);
  Ed25519KeyPair pair;
  pair.private_key_pem.Assign(std::string_view(data, static_cast<std::size_t>(size)));
  pair.public_key = Base64Text(RawPublicKey(key.get()));
  return pair;
}

std::string Ed25519PublicKeyOf(const SecretText& private_key_pem) {
  return Base64Text(RawPublicKey(ReadPrivateKey(private_key_pem).get()));
}

std::string Ed25519Sign(const SecretText& private_key_pem, std::string_view message) {
  const Pkey key = ReadPrivateKey(private_key_pem);
  const MdContext context(EVP_MD_CTX_new());
  std::string signature(kSignatureSize, '\0');
  std::size_t size = signature.size();
  // The digest argument is null because Ed25519 does its own hashing; the message is therefore
  // signed in one call, not in pieces.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != kSignatureSize) {
    RaiseSignatureError("Не удалось подписать");
  }
  return signature;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  // Read before the signature's length is checked, so a malformed key raises even when the
  // signature is malformed too.
  const Pkey key = ReadPublicKey(public_key);
  if (signature.size() != kSignatureSize) return false;
  const MdContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    RaiseSignatureError("Не удалось проверить подпись");
  }
  const int verdict = EVP_DigestVerify(
      context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A failed verification can leave errors queued, which the next OpenSslFailure on this thread
  // would report as its own. Negative verdicts also count as false.
  ERR_clear_error();
  return verdict == 1;
}

bool IsEd25519PublicKey(std::string_view public_key) {
  try {
    ReadPublicKey(public_key);
    return true;
  } catch (const SignatureError&) {
    ERR_clear_error();
    return false;
  }
}

std::string Base64Text(std::string_view bytes) {
  // The extra byte is for the terminator that EVP_EncodeBlock writes: 32 bytes give 4 * ((32 + 2)
  // / 3) = 44 characters, so 45 are allocated and the resize drops the last.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(size));
  return text;
}

}  // namespace sarnol
