/*
 * Builds plain-text reports on a release: which files the masks of its resources take, which files
 * no mask takes, and what its manifest says of the folder. CheckReleaseManifest gathers the
 * manifest facts into a ManifestCheck, recording the exceptions of reading and comparing as a
 * state and a problem text. ManifestLogLine condenses that check into one line, while ListRelease
 * walks the resource description first and closes with the check as its last section. Nothing is
 * kept between calls, so each report looks at the folder anew.
 */
#include "server/release/release_listing.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/publisher_signature.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/3_inventory/file_inventory.h"
#include "client/updater/5_transaction/update_transaction.h"
#include "server/base/server_error.h"

namespace sarnol {
namespace {

using NameSet = std::set<std::string, TextLess>;

// Every regular file below the folder (links to folders are not entered, so a loop of links ends),
// relative to it, in the form of the inventory's names.
NameSet AllFiles(const std::string& folder) {
  NameSet files;
  const std::filesystem::path root = fs::NativePath(folder);
  // This iterator throws when the folder is missing or cannot be opened, which is why ListRelease
  // asks DirectoryExists first.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // The test follows links: a link to a regular file is listed, a link to nothing is not.
    if (entry.is_regular_file()) {
      // The relative name is worked out from the text of the two paths alone, so links stay
      // unresolved: root /srv/r and entry /srv/r/bin/a.dll give bin/a.dll, then bin\a.dll.
      files.insert(fs::WindowsPath(entry.path().lexically_relative(root).string()));
    }
  }
  return files;
}

std::string ManifestPath(const std::string& folder) {
  return JoinPath(NormalizePath(fs::WindowsPath(folder)), kManifestFileName);
}

// "serial 7, expires 2027-04-03T10:00:00Z" (EXPIRED once past).
std::string SerialAndExpiry(const ManifestCheck& check) {
  return "serial " + std::to_string(check.manifest.serial) + ", " +
         (check.expired ? "EXPIRED " : "expires ") + ManifestTimeText(check.manifest.expires);
}

// The listing's last part: what the manifest says of the release.
std::string ManifestSection(const std::string& folder,
                            const std::vector<std::string>& public_keys) {
  const ManifestCheck check = CheckReleaseManifest(folder, public_keys);
  std::string out = "Release manifest\n";
  // Only kRead goes past the switch: CheckReleaseManifest fills in the expiry and the differences
  // after it has reached that state.
  switch (check.state) {
    case ManifestCheck::State::kNone:
      return out + "  none: no " + kManifestFileName +
             " in the release folder (updaters with PublisherKeys set refuse the release)\n";
    case ManifestCheck::State::kUnreadable:
      return out + "  does not read: " + check.problem + "\n";
    case ManifestCheck::State::kRead:
      break;
  }
  out += "  " + SerialAndExpiry(check) + (check.expired ? " (sign the release again)" : "") + ", " +
         std::to_string(check.manifest.files.size()) + " files\n";
  if (!check.signature_checked) {
    out += "  signature not checked (no --public-key given)\n";
  } else if (check.signer) {
    // The signer is a zero-based index into public_keys, shown counted from one: index 0 with two
    // keys reads "signed by key 1 of the 2 given".
    out += "  signed by key " + std::to_string(*check.signer + 1) + " of the " +
           std::to_string(public_keys.size()) + " given\n";
  } else {
    out += "  NOT signed by any key given\n";
  }
  // In state kRead a problem means that the comparison failed and left the differences empty. It
  // has to be tested first, or the empty list would be reported as a match.
  if (!check.problem.empty()) {
    out += "  " + check.problem + "\n";
  } else if (check.differences.empty()) {
    out += "  the release's files match it\n";
  }
  for (const ManifestDifference& difference : check.differences) {
    out += "  " + std::string(DifferenceWord(difference.kind)) + " " + difference.name + "\n";
  }
  return out;
}

}  // namespace

// The meaning of `problem` depends on the state: under kUnreadable it tells why the manifest does
// not read, under kRead why the files could not be compared with it. A manifest that has expired,
// or that none of the given keys signed, still ends as kRead; callers must look at those fields
// themselves.
ManifestCheck CheckReleaseManifest(const std::string& folder,
                                   const std::vector<std::string>& public_keys) {
  ManifestCheck check;
  const std::string path = ManifestPath(folder);
  fs::FileStatus status;
  if (!fs::GetFileStatus(path, status)) return check;
  // Set ahead of the steps that can fail, so that each early return from here on carries it; kRead
  // replaces it once parsing and the key checks are through.
  check.state = ManifestCheck::State::kUnreadable;
  if (status.is_directory) {
    check.problem = std::string(kManifestFileName) + " is a folder";
    return check;
  }
  // The size is checked before the file is read, so a stray huge file is never held.
  if (status.size > static_cast<std::int64_t>(kMaxManifestSize)) {
    check.problem = std::string(kManifestFileName) + " is larger than " +
                    std::to_string(kMaxManifestSize >> 20) + " MiB";
    return check;
  }
  try {
    const ParsedManifest parsed = ParseManifest(fs::ReadFileBytes(path));
    check.manifest = parsed.manifest;
    if (!public_keys.empty()) {
      check.signature_checked = true;
      // Stops at the first key that verifies the body; with no such key the signer stays empty.
      for (std::size_t i = 0; i < public_keys.size() && !check.signer; ++i) {
        if (Ed25519Verify(public_keys[i], parsed.body, parsed.signature)) check.signer = i;
      }
    }
  } catch (const Exception& e) {
    check.problem = e.Message();
    return check;
  } catch (const std::exception& e) {
    check.problem = e.what();
    return check;
  }
  check.state = ManifestCheck::State::kRead;
  // The second of expiry itself already counts as expired: with expires at 1000, time 999 is in
  // date and time 1000 is not.
  check.expired = check.manifest.expires <= static_cast<std::int64_t>(std::time(nullptr));
  // A separate try, because the manifest has been read by now: a failure here keeps the state,
  // serial and expiry and adds only the problem.
  try {
    check.differences = CompareWithManifest(ManifestFilesOf(NormalizePath(fs::WindowsPath(folder))),
                                            check.manifest);
  } catch (const Exception& e) {
    check.problem = "the release's files cannot be compared with it: " + e.Message();
  } catch (const std::exception& e) {
    check.problem = "the release's files cannot be compared with it: " + std::string(e.what());
  }
  return check;
}

// Splits at semicolons and skips blank pieces: for keys A and B, "A;;B" gives A and B. Order and
// duplicates are kept, so a signer's number counts the non-blank keys as given. One malformed key
// refuses the whole text.
std::vector<std::string> PublicKeysOf(const std::string& text) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (start <= text.size()) {
    // The last piece has no semicolon, and find returns npos. Cutting that to the text's size
    // makes the next start size + 1, which ends the loop; npos + 1 would wrap to 0 and begin
    // again.
    const std::size_t end = std::min(text.find(';', start), text.size());
    const std::string key = Trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (key.empty()) continue;
    if (!IsEd25519PublicKey(key)) {
      throw Exception("not an Ed25519 public key (the base64 line qelsign keygen prints): " + key);
    }
    keys.push_back(key);
  }
  // An empty list must not get out: CheckReleaseManifest takes it as a wish to leave the signature
  // unchecked.
  if (keys.empty()) throw Exception("no public key given");
  return keys;
}

std::string ManifestLogLine(const std::string& folder) {
  // Without keys the signature is not checked, and the line says nothing of it.
  const ManifestCheck check = CheckReleaseManifest(folder, {});
  const std::string release = "release " + folder + ": ";
  switch (check.state) {
    case ManifestCheck::State::kNone:
      return release + "no " + kManifestFileName +
             " (updaters with PublisherKeys set refuse the release)";
    case ManifestCheck::State::kUnreadable:
      return release + kManifestFileName + " does not read: " + check.problem;
    case ManifestCheck::State::kRead:
      break;
  }
  const std::string line = release + "manifest " + SerialAndExpiry(check);
  if (!check.problem.empty()) return line + ", " + check.problem;
  if (check.differences.empty()) return line + ", matches the release's files";
  // Tallies the differences of one kind: two changed files and a missing one give "2 changed, 1
  // missing, 0 unlisted".
  const auto count = [&](ManifestDifference::Kind kind) {
    return std::to_string(std::count_if(
        check.differences.begin(), check.differences.end(),
        [kind](const ManifestDifference& difference) { return difference.kind == kind; }));
  };
  using Kind = ManifestDifference::Kind;
  return line + ", does not match the release's files: " + count(Kind::kChanged) + " changed, " +
         count(Kind::kMissing) + " missing, " + count(Kind::kUnlisted) +
         " unlisted (appserver --list-release names them)";
}

std::string ListRelease(const ReleaseSettings& release,
                        const std::vector<std::string>& public_keys) {
  const std::string folder = NormalizePath(fs::WindowsPath(release.folder));
  const XmlElement root = ElementFromText(release.resource_description, false);
  if (!root) RaiseServerError("Описание ресурсов выпуска не является документом XML.");

  std::string out = "Release folder " + release.folder + "\n";
  // Collects the files taken by the masks of all resources, for the search for unselected files
  // further down.
  NameSet selected;
  bool any_resource = false;
  const XmlElement container = FindChildElement(root, "RESOURCE");
  for (XmlElement resource = FindChildElement(container, "RESOURCE"); resource;
       resource = NextSameNameSibling(resource)) {
    any_resource = true;
    const std::string name = resource.Attribute("NAME").value_or("");
    out += "Resource " + name + " \"" + resource.Attribute("CAPTION").value_or("") + "\", " +
           (resource.Attribute("REQUIRED").value_or("") == "1" ? "required" : "optional");
    // The updater never selects its own resource (the name exactly so), so never replaces itself.
    if (name == "UPDATER") out += ", never updated (the updater's own files)";
    out += "\n";
    const XmlElement items = FindChildElement(resource, "ITEM");
    if (!FindChildElement(items, "ITEM")) out += "  (no mask)\n";
    for (XmlElement item = FindChildElement(items, "ITEM"); item;
         item = NextSameNameSibling(item)) {
      const std::string mask = item.Attribute("PATH").value_or("");
      out += "  " + (mask.empty() ? std::string("(empty mask)") : mask) + "\n";
      // A new list for each mask puts the files under the mask that takes them. A file taken by
      // two masks is printed under both but held once in `selected`.
      TFilesList files;
      files.BuildFileList({mask}, folder);
      if (files.Count() == 0) out += "    (no file)\n";
      for (int i = 0; i < files.Count(); ++i) {
        out += "    " + files[i] + "\n";
        selected.insert(files[i]);
      }
    }
  }
  if (!any_resource) out += "(no resource is described)\n";

  // A missing folder counts as one without files, so the listing still runs to its end.
  const NameSet all = fs::DirectoryExists(folder) ? AllFiles(folder) : NameSet();
  out += "Files no mask selects\n";
  bool none = true;
  for (const std::string& name : all) {
    // The manifest is no client file: the last part of the listing tells of it.
    if (selected.count(name) || SameText(name, kManifestFileName)) continue;
    out += "  " + name + "\n";
    none = false;
  }
  if (none) out += "  (none)\n";
  return out + ManifestSection(release.folder, public_keys);
}

}  // namespace sarnol
