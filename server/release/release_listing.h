// What a release publishes, as an administrator checks it before serving it: for each resource of
// the description, the release files that each of its masks selects, found by the client's own
// inventory, and then the release files that no mask selects (which no update ever delivers); and
// whether the release is the one its publisher signed (release.manifest at the top of the folder).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "client/updater/2_description/release_folder.h"
#include "client/updater/2_description/release_manifest.h"
#include "server/release/client_release.h"

namespace sarnol {

// The release folder against its manifest, as it stands now.
struct ManifestCheck {
  enum class State {
    kNone,        // the folder has no manifest
    kUnreadable,  // the manifest cannot be read; `problem` says why
    kRead,
  };
  State state = State::kNone;
  // kUnreadable: why; kRead: why the folder's files could not be compared with it, or empty.
  std::string problem;
  ReleaseManifest manifest;  // kRead: as read (the signature checked only against keys given)
  bool expired = false;
  std::vector<ManifestDifference> differences;
  // With public keys given: the index of the one that signed it, none when no key did.
  bool signature_checked = false;
  std::optional<std::size_t> signer;
};

// Reads the manifest of the folder (a POSIX or Windows-form path) and compares the folder's files
// with it, hashing every file; with public keys (base64), checks the signature against them too.
// Never raises for what it finds: the check says it.
ManifestCheck CheckReleaseManifest(const std::string& folder,
                                   const std::vector<std::string>& public_keys);

// The public keys of a text as PublisherKeys holds them: base64 Ed25519 keys separated by ";"
// (blanks around them and empty entries ignored). Raises Exception naming an entry that is no key,
// and for a text without any key.
std::vector<std::string> PublicKeysOf(const std::string& text);

// One line about the folder's manifest for the server's log: none, unreadable, or its serial and
// expiry and whether the files match it.
std::string ManifestLogLine(const std::string& folder);

// The listing as text, one line each, names relative to the release folder with backslashes,
// followed by what the manifest says (its signature checked when public keys are given). Raises
// ENError when the description is not XML and OleSysError naming a folder that cannot be listed.
std::string ListRelease(const ReleaseSettings& release,
                        const std::vector<std::string>& public_keys = {});

}  // namespace sarnol
