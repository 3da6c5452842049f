// The release manifest: the publisher's signed list of a release's files, kept as release.manifest
// at the top of the release folder. A text of UTF-8 lines, each ended by a line feed:
//
//   release-manifest 1
//   serial 42
//   expires 2027-02-02T10:00:00Z
//   file 1234 <SHA-256, 64 lower-case hexadecimal digits> \MainController.exe
//   ...
//   signature <base64 of the Ed25519 signature of every byte before this line>
//
// A file's name is relative to the release folder in Windows form (a backslash first and between
// the parts), compared without regard to case, as the update compares names. The manifest itself
// is not listed. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/codecs/publisher_signature.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/secret_text.h"

namespace sarnol {

inline constexpr char kManifestFileName[] = "release.manifest";
// The name under which the update asks the server for the manifest.
inline constexpr char kManifestReleaseName[] = "\\release.manifest";
// The largest manifest read: room for far more files than any release has.
inline constexpr std::size_t kMaxManifestSize = std::size_t{32} << 20;

struct ManifestFile {
  std::string name;
  std::uint64_t size = 0;
  Sha256Digest sha256{};

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

struct ReleaseManifest {
  std::int64_t serial = 0;
  std::int64_t expires = 0;  // seconds since 1970-01-01 UTC
  std::vector<ManifestFile> files;

  // The file of that name (any case), or null.
  const ManifestFile* Find(std::string_view name) const;
};

// A manifest that cannot be taken: its layout, its signature, its date. The message is the user's
// and names the reason.
class ManifestError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "ManifestError"; }
};

// Whether a name is a file name of a manifest: a backslash first, parts of which none is empty, "."
// or "..", no control character, no character that a Windows file name cannot hold.
bool IsManifestFileName(std::string_view name);

// The text of the manifest up to its signature line; raises ManifestError for a file name that is
// no manifest name or is listed twice.
std::string ManifestBody(const ReleaseManifest& manifest);
// The whole signed text.
std::string SignedManifestText(const ReleaseManifest& manifest, const SecretText& private_key_pem);

// A manifest as read, before its signature is checked.
struct ParsedManifest {
  ReleaseManifest manifest;
  std::string body;       // the bytes the signature covers
  std::string signature;  // the raw signature bytes
};

// Reads the layout; raises ManifestError naming the line and what is wrong with it.
ParsedManifest ParseManifest(std::string_view text);

// Reads the layout and checks that one of the trusted public keys (base64) signed it; gives the
// manifest and, in signer, the index of that key. Raises ManifestError when none did.
ReleaseManifest VerifyManifest(std::string_view text, const std::vector<std::string>& trusted_keys,
                               std::size_t* signer = nullptr);

// The time as the manifest writes it (UTC, "2027-02-02T10:00:00Z"), and back (false for any other
// text or a date before 1970).
std::string ManifestTimeText(std::int64_t seconds);
bool ManifestTimeFromText(std::string_view text, std::int64_t& seconds);

}  // namespace sarnol
