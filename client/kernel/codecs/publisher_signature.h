// The publisher's signature over a release: SHA-256 digests of the release's files and Ed25519
// keys and signatures, all through OpenSSL. A public key travels as one line of base64 (its 32 raw
// bytes), a private key as a PEM text (PKCS #8). Stateless but for the hasher; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/secret_text.h"

namespace sarnol {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A SHA-256 computed over bytes handed in pieces, as a file is written.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  void Update(const void* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The digest of everything handed in since construction or the last Finish, which starts anew.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest Sha256Of(std::string_view bytes);
// The 32 bytes as 64 lower-case hexadecimal digits, and back (false for any other text, upper-case
// digits too: one digest has one text).
std::string Sha256Hex(const Sha256Digest& digest);
bool Sha256FromHex(std::string_view hex, Sha256Digest& digest);

// A failure of a key or a signature: a text that is no key, a key of another kind, a library
// failure. The message is the user's (Russian); the library's own text goes to the log detail.
class SignatureError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "SignatureError"; }
};

struct Ed25519KeyPair {
  SecretText private_key_pem;
  std::string public_key;  // base64 of the 32 raw bytes
};

// A new key pair from the system's random source.
Ed25519KeyPair GenerateEd25519Key();
// The public key (base64) of a private key in PEM.
std::string Ed25519PublicKeyOf(const SecretText& private_key_pem);
// The 64-byte signature of the message.
std::string Ed25519Sign(const SecretText& private_key_pem, std::string_view message);
// Whether signature is the public key's signature of the message; a public key that is no
// base64 of 32 bytes raises SignatureError.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);
// Whether the text is a public key as Ed25519Verify takes it.
bool IsEd25519PublicKey(std::string_view public_key);

// Standard base64 of bytes, without line breaks.
std::string Base64Text(std::string_view bytes);

}  // namespace sarnol
