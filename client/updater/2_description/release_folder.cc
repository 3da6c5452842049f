/*
 * Lists a release folder as manifest entries and compares such a list with a manifest. Collect
 * walks the folder tree and hashes each file through FileSha256; ManifestFilesOf starts the walk
 * and sorts its result. CompareWithManifest works on the two lists alone and does not touch the
 * disk. Any failure in the walk raises, so a partial list is not returned.
 */
#include "client/updater/2_description/release_folder.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

#include "client/platform/os/file_system.h"
#include "client/platform/os/read_only_file.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol {
namespace {

// One block of 1 MiB is reused for the whole file, so memory use does not grow with the file's
// size.
constexpr std::size_t kReadBlock = std::size_t{1} << 20;
// Folders within folders, deeper than any release goes: a link that leads back up ends here.
constexpr int kMaxDepth = 64;

void Collect(const std::string& folder, const std::string& prefix, int depth,
             std::vector<ManifestFile>& files) {
  // The root is depth 0, so folders at depth 64 are still listed and one at depth 65 raises.
  if (depth > kMaxDepth) {
    throw ManifestError("The release's folders go deeper than " + std::to_string(kMaxDepth) +
                        " levels (a link that leads back up?): " + prefix);
  }
  std::vector<fs::FolderEntry> entries;
  if (!fs::ListFolder(folder, entries)) {
    throw ManifestError("Cannot list the folder " + fs::DisplayPath(folder) + ": " +
                        fs::SysErrorMessage(errno));
  }
  for (const fs::FolderEntry& entry : entries) {
    // The prefix is empty at the root, so every name starts with a backslash: "a.dll" in the
    // folder "sub" becomes "\sub\a.dll".
    const std::string name = prefix + "\\" + entry.name;
    const std::string path = JoinPath(folder, entry.name);
    if (entry.is_directory) {
      Collect(path, name, depth + 1, files);
      continue;
    }
    // Left out at the root only; a file of that name in a subfolder is listed like any other.
    if (prefix.empty() && AsciiUpperCase(entry.name) == AsciiUpperCase(kManifestFileName)) continue;
    if (!IsManifestFileName(name)) {
      throw ManifestError("A file of the release has a name no manifest can hold: " + name);
    }
    const fs::ReadOnlyFile file(path);
    files.push_back({name, file.Size(), FileSha256(file)});
  }
}

}  // namespace

Sha256Digest FileSha256(const fs::ReadOnlyFile& file) {
  Sha256Hasher hasher;
  std::vector<char> block(kReadBlock);
  for (std::uint64_t offset = 0;;) {
    const std::size_t got = file.ReadAt(offset, block.data(), block.size());
    if (got == 0) break;
    hasher.Update(block.data(), got);
    // Advances by what was read, so a short read loses nothing; only a read of 0 bytes ends the
    // loop.
    offset += got;
  }
  return hasher.Finish();
}

std::vector<ManifestFile> ManifestFilesOf(std::string_view folder) {
  std::vector<ManifestFile> files;
  Collect(std::string(folder), "", 0, files);
  // Orders by the exact bytes, so "\B" comes before "\a"; CompareWithManifest orders its result
  // without regard to case, "\a" first.
  std::sort(files.begin(), files.end(),
            [](const ManifestFile& a, const ManifestFile& b) { return a.name < b.name; });
  return files;
}

std::vector<ManifestDifference> CompareWithManifest(const std::vector<ManifestFile>& files,
                                                    const ReleaseManifest& manifest) {
  // The values point into the manifest's own list. Keys are upper-case, so a difference in letter
  // case alone is no difference.
  std::map<std::string, const ManifestFile*> listed;
  for (const ManifestFile& file : manifest.files) listed.emplace(UpperCase(file.name), &file);
  std::vector<ManifestDifference> differences;
  for (const ManifestFile& file : files) {
    const auto found = listed.find(UpperCase(file.name));
    if (found == listed.end()) {
      differences.push_back({ManifestDifference::Kind::kUnlisted, file.name});
      continue;
    }
    if (found->second->size != file.size || found->second->sha256 != file.sha256) {
      differences.push_back({ManifestDifference::Kind::kChanged, file.name});
    }
    // Matched entries are taken out, so what remains after the loop is missing from the folder.
    listed.erase(found);
  }
  for (const auto& [key, file] : listed) {
    differences.push_back({ManifestDifference::Kind::kMissing, file->name});
  }
  // The missing files were appended after the others, so the whole list is sorted again.
  std::sort(differences.begin(), differences.end(),
            [](const ManifestDifference& a, const ManifestDifference& b) {
              return UpperCase(a.name) < UpperCase(b.name);
            });
  return differences;
}

std::string_view DifferenceWord(ManifestDifference::Kind kind) {
  switch (kind) {
    case ManifestDifference::Kind::kChanged:
      return "changed";
    case ManifestDifference::Kind::kMissing:
      return "missing";
    case ManifestDifference::Kind::kUnlisted:
      return "unlisted";
  }
  return "?";
}

}  // namespace sarnol
