// A release manifest as the update reads it from a server or a share: any text into the reader,
// and every manifest it accepts must come out of the writer as the same body, and fail to verify
// against a key that did not sign it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/updater/2_description/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarnol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ParsedManifest parsed;
  try {
    parsed = ParseManifest(text);
  } catch (const ManifestError&) {
    return 0;
  }
  if (ManifestBody(parsed.manifest) != parsed.body) std::abort();
  // A key whose private half no one kept.
  static const std::string kKey = GenerateEd25519Key().public_key;
  try {
    VerifyManifest(text, {kKey});
    std::abort();
  } catch (const ManifestError&) {
  } catch (const SignatureError&) {
  }
  return 0;
}
