// A release folder against its manifest: the manifest's list of the folder as it stands (every
// regular file below it but the manifest itself, with its size and SHA-256), and what differs
// between a folder and a manifest. For the publisher's signing tool and the server's listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/updater/2_description/release_manifest.h"

namespace sarnol {

namespace fs {
class ReadOnlyFile;
}

// The SHA-256 of the file's content, read in blocks from its start; raises InOutError when it
// cannot be read.
Sha256Digest FileSha256(const fs::ReadOnlyFile& file);

// The files of the folder (a Windows-form path) in name order, read whole. Raises ManifestError for
// a name no manifest can hold, FileOpenError or InOutError for a file that cannot be read, and
// ManifestError when the folder cannot be listed.
std::vector<ManifestFile> ManifestFilesOf(std::string_view folder);

struct ManifestDifference {
  enum class Kind {
    kChanged,   // listed, but of another size or content
    kMissing,   // listed, but not in the folder
    kUnlisted,  // in the folder, but not listed
  };
  Kind kind;
  std::string name;

  friend bool operator==(const ManifestDifference&, const ManifestDifference&) = default;
};

// The differences in name order; none when the folder is the release the manifest lists.
std::vector<ManifestDifference> CompareWithManifest(const std::vector<ManifestFile>& files,
                                                    const ReleaseManifest& manifest);

// "changed", "missing" or "unlisted".
std::string_view DifferenceWord(ManifestDifference::Kind kind);

}  // namespace sarnol
