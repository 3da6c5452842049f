/*
 * Decides whether an update may go on by comparing what it stages, removes and leaves behind with
 * a signed list of files. The constructor reads the keys once; with none, the three file checks
 * return at once. With keys, AcceptManifest has to come first, because it fills the by_key_ index
 * in which staged and removed names are looked up. CheckStagedFile records what passed in staged_,
 * and CheckCoverage skips those files and hashes the remaining covered ones on disk. Committed
 * stores the serial that the next AcceptManifest compares with. Refusals leave as exceptions
 * through RaiseLogged, not as return values.
 */
#include "client/updater/2_description/release_verification.h"

#include <chrono>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/base/strings.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/read_only_file.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"
#include "client/updater/2_description/release_folder.h"

namespace sarnol {
namespace {

using platform::RegistryRoot;

// The publisher keys of one root key at one path: nothing when the value is missing or holds no
// key.
std::optional<std::vector<std::string>> KeysOf(platform::RegistryStore& store, RegistryRoot root,
                                               const std::string& key_path) {
  const std::optional<platform::RegistryValue> value =
      store.ReadValue(root, key_path, kPublisherKeysValue);
  // A missing value lets ReadPublisherKeys go on to the next place, while a wrong type or a
  // malformed key raises and ends the search there.
  if (!value) return std::nullopt;
  const std::string where = platform::RootKeyName(root);
  if (value->type != platform::kRegSz && value->type != platform::kRegExpandSz) {
    RaiseLogged(std::string("Параметр ") + kPublisherKeysValue + " (" + where +
                ") должен быть строкой");
  }
  std::vector<std::string> keys;
  // A value "k1 ; ;k2" gives k1 and k2: blanks are trimmed and the empty piece between the
  // separators is skipped.
  for (const std::string& item : SplitDelimited(value->AsText(), ';')) {
    const std::string key = Trim(item);
    if (key.empty()) continue;
    // One malformed key refuses the whole value, even beside good ones. Skipping it instead could
    // leave the list empty, and an empty list turns the checks off.
    if (!IsEd25519PublicKey(key)) {
      RaiseLogged(std::string("Недопустимый ключ издателя в параметре ") + kPublisherKeysValue +
                  " (" + where + "): " + key);
    }
    keys.push_back(key);
  }
  // A value of nothing but separators and blanks counts as not set, so the search goes on.
  if (keys.empty()) return std::nullopt;
  return keys;
}

// Upper case makes "C:\Client" and "c:\client" share one stored serial.
std::string SerialValueName(const std::string& client_folder) {
  return UpperCase(NormalizePath(client_folder));
}

Sha256Digest HashFile(const std::string& path) {
  return FileSha256(fs::ReadOnlyFile(path));
}

}  // namespace

std::vector<std::string> ReadPublisherKeys(platform::RegistryStore& store) {
  // The updater's parameters live under the key of the client's version; the keys set there win,
  // and those of the updater's own key serve every version, so that an update to a new version
  // of the client, whose key no one has filled yet, does not end the checks.
  const std::string own = RegistryKey + "Updater";
  const std::string every_version = "\\Software\\Sarnol\\" + AppName + "\\Updater";
  // The order is machine own, machine shared, user own, user shared. The first place that holds a
  // key supplies the whole list; lists from several places are not merged.
  for (const RegistryRoot root : {RegistryRoot::kLocalMachine, RegistryRoot::kCurrentUser}) {
    if (auto keys = KeysOf(store, root, own)) return std::move(*keys);
    if (own != every_version) {
      if (auto keys = KeysOf(store, root, every_version)) return std::move(*keys);
    }
  }
  return {};
}

std::string AcceptedSerialsKey() {
  return "\\Software\\Sarnol\\" + AppName + "\\ReleaseSerials";
}

std::optional<std::int64_t> LastAcceptedSerial(const std::string& client_folder,
                                               platform::RegistryStore& store) {
  const std::optional<platform::RegistryValue> value = store.ReadValue(
      RegistryRoot::kCurrentUser, AcceptedSerialsKey(), SerialValueName(client_folder));
  if (!value) return std::nullopt;
  long long serial = 0;
  // A damaged value raises rather than counting as "none accepted", since without a last serial
  // AcceptManifest would let an older release through.
  if (value->type != platform::kRegSz || !TryStrToInt64(value->AsText(), serial) || serial < 0) {
    RaiseLogged("Последний принятый номер выпуска в реестре повреждён: HKEY_CURRENT_USER" +
                AcceptedSerialsKey() + ", " + SerialValueName(client_folder));
  }
  return serial;
}

void StoreAcceptedSerial(const std::string& client_folder, std::int64_t serial,
                         platform::RegistryStore& store) {
  store.WriteValue(RegistryRoot::kCurrentUser, AcceptedSerialsKey(), SerialValueName(client_folder),
                   platform::RegistryValue::Text(std::to_string(serial)));
}

bool CoveredByMask(std::string_view name, std::string_view mask) {
  if (mask.empty()) return false;
  // Parts are compared level by level from the top. The mask "BIN\*.DLL" covers "\BIN\A.DLL", but
  // not "\BIN\X\A.DLL", whose three parts exceed the mask's two. A name with fewer parts than the
  // mask can still match.
  const std::vector<std::string> mask_parts = SplitPath(NormalizePath(mask));
  const std::vector<std::string> parts = SplitPath(name.starts_with('\\') ? name.substr(1) : name);
  if (parts.size() > mask_parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!MatchesMask(parts[i], mask_parts[i])) return false;
  }
  return true;
}

std::int64_t UnixSecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The store is kept by reference and used again by AcceptManifest and Committed, so it must
// outlive this object.
ReleaseVerification::ReleaseVerification(std::string client_folder, platform::RegistryStore& store)
    : client_folder_(NormalizePath(client_folder)),
      store_(store),
      keys_(ReadPublisherKeys(store)) {}

void ReleaseVerification::AcceptManifest(std::string_view text, const std::string& where,
                                         std::int64_t now) {
  // The checks work on a local manifest, so a refusal leaves the members as they were.
  ReleaseManifest manifest;
  try {
    manifest = VerifyManifest(text, keys_);
  } catch (const ManifestError& error) {
    RaiseLogged(error.Message() + ": " + where);
  }
  // The moment of expiry already counts as expired: with expires 1000, now 999 passes and now 1000
  // is refused.
  if (manifest.expires <= now) {
    RaiseLogged("Срок действия манифеста выпуска истёк " + ManifestTimeText(manifest.expires) +
                ": " + where);
  }
  // An equal serial passes, so the same release can be installed again: after 42, both 42 and 43
  // are taken and 41 is refused. With no stored serial there is no lower bound.
  if (const std::optional<std::int64_t> last = LastAcceptedSerial(client_folder_, store_);
      last && manifest.serial < *last) {
    RaiseLogged("Номер выпуска " + std::to_string(manifest.serial) +
                " меньше последнего принятого " + std::to_string(*last) +
                " (возврат к старому выпуску): " + where);
  }
  // The move has to precede the indexing, because by_key_ points into manifest_.files. Changing
  // that vector later without rebuilding the index would leave the pointers dangling.
  manifest_ = std::move(manifest);
  accepted_ = true;
  by_key_.clear();
  for (const ManifestFile& file : manifest_.files) by_key_.emplace(Key(file.name), &file);
}

void ReleaseVerification::RefuseMissingManifest(const std::string& where,
                                                const std::string& reason) const {
  RaiseLogged("Нет манифеста выпуска, подписанного издателем: " + where + " (" + reason + ")");
}

bool ReleaseVerification::IsManifest(std::string_view name) {
  // Leading separators of either kind are dropped, so "/RELEASE.MANIFEST" matches, while the same
  // file name in a subfolder does not.
  std::string_view rest = name;
  while (rest.starts_with('\\') || rest.starts_with('/')) rest.remove_prefix(1);
  return UpperCase(rest) == UpperCase(kManifestFileName);
}

// The line feed put before a name that does not resolve keeps its key apart from real paths, as a
// Windows file name cannot hold one.
std::string ReleaseVerification::Key(const std::string& name) const {
  std::string path;
  // A name that leads nowhere inside the folder is no listed file; the update refuses it itself.
  if (!ResolveInsideFolder(client_folder_, name, path)) return "\n" + name;
  return UpperCase(path);
}

std::string ReleaseVerification::Mismatch(const ManifestFile& listed, const std::string& name,
                                          std::uint64_t size, const Sha256Digest& digest) {
  if (size != listed.size) return "Размер файла не совпадает с манифестом выпуска: " + name;
  if (digest != listed.sha256) {
    return "Содержимое файла не совпадает с манифестом выпуска (SHA-256): " + name;
  }
  return {};
}

// by_key_ is read here without a lock, which holds as long as AcceptManifest has finished before
// other threads start staging. The mutex covers just the insertion into staged_.
void ReleaseVerification::CheckStagedFile(const std::string& name, const std::string& staged,
                                          std::uint64_t size, const Sha256Digest& digest) {
  if (!Active()) return;
  const std::string key = Key(name);
  const auto it = by_key_.find(key);
  // Before a manifest is accepted the index is empty, so with keys set every staged name is
  // refused as not listed.
  const std::string refusal = it == by_key_.end() ? "Файл не указан в манифесте выпуска: " + name
                                                  : Mismatch(*it->second, name, size, digest);
  if (!refusal.empty()) {
    // Content the publisher did not sign is no staged file for a later run to use again.
    if (!staged.empty()) fs::DeleteFile(staged);
    RaiseLogged(refusal);
  }
  const std::lock_guard<std::mutex> lock(staged_lock_);
  staged_.insert(key);
}

void ReleaseVerification::CheckRemoval(const std::string& name) const {
  if (!Active()) return;
  if (by_key_.contains(Key(name))) {
    RaiseLogged("Обновление удалило бы файл, указанный в манифесте выпуска: " + name);
  }
}

// Reads staged_ without the lock, so the threads that stage files must be done by now.
void ReleaseVerification::CheckCoverage(const std::vector<std::string>& masks) const {
  if (!Active()) return;
  for (const ManifestFile& file : manifest_.files) {
    bool covered = false;
    for (const std::string& mask : masks) {
      if (CoveredByMask(file.name, mask)) {
        covered = true;
        break;
      }
    }
    // A listed file outside the masks may be absent, as this update does not deal with it. A
    // staged one has already passed the size and digest check.
    if (!covered || staged_.contains(Key(file.name))) continue;
    std::string path;
    fs::FileStatus status;
    // The order matters: path is set by the first call, and status is read after the second has
    // filled it.
    if (!ResolveInsideFolder(client_folder_, file.name, path) || !fs::GetFileStatus(path, status) ||
        status.is_directory) {
      RaiseLogged("Файла из манифеста выпуска нет после обновления: " + file.name);
    }
    if (static_cast<std::uint64_t>(status.size) != file.size) {
      RaiseLogged("Размер файла не совпадает с манифестом выпуска: " + file.name);
    }
    // The listed size is passed as the actual one because the sizes were found equal above, so
    // just the digest can differ here.
    const std::string refusal = Mismatch(file, file.name, file.size, HashFile(path));
    if (!refusal.empty()) RaiseLogged(refusal);
  }
}

// The serial is stored here and not in AcceptManifest, so an update to 43 that fails before its
// commit leaves 42 as the last accepted, and 42 can still be installed.
void ReleaseVerification::Committed() {
  if (!Active()) {
    WriteBootLog(std::string("Выпуски не проверяются: не задан ключ издателя (") +
                 kPublisherKeysValue + ")");
    return;
  }
  // Without an accepted manifest, manifest_.serial is still 0, and storing it would overwrite the
  // real last serial.
  if (!accepted_) return;
  StoreAcceptedSerial(client_folder_, manifest_.serial, store_);
  WriteBootLog("Выпуск подписан издателем, номер " + std::to_string(manifest_.serial));
}

}  // namespace sarnol
