// The update's check of a release against the publisher's signed manifest. The trusted keys come
// from the machine's registry (else the user's), never from the client folder or the connection
// file; the last serial accepted for a client folder is kept in the user's registry. An update
// with keys requires a manifest signed by one of them, not expired, whose serial is not lower than
// the last accepted; every file it stages listed with the same size and SHA-256; no file it
// removes listed; and every listed file that its masks cover present after it. Without a key the
// update runs unchecked. Every refusal is an ENError whose message names the file and the reason,
// written to the boot log. CheckStagedFile may be called from any thread; the rest from the
// update's thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/kernel/codecs/publisher_signature.h"
#include "client/platform/os/registry_store.h"
#include "client/updater/2_description/release_manifest.h"

namespace sarnol {

// The registry value of the trusted keys, under RegistryKey + "Updater".
inline constexpr char kPublisherKeysValue[] = "PublisherKeys";

// The trusted public keys: the string value PublisherKeys of HKEY_LOCAL_MACHINE at RegistryKey +
// "Updater" when it holds a key, else the same value of HKEY_CURRENT_USER; keys separated by ";",
// blanks around them ignored. Empty when neither holds one. Raises ENError (written to the boot
// log) "Недопустимый ключ издателя в параметре PublisherKeys (<root>): <key>" for a text that is
// no Ed25519 public key, and "Параметр PublisherKeys (<root>) должен быть строкой" for a value of
// another type.
std::vector<std::string> ReadPublisherKeys(
    platform::RegistryStore& store = platform::DefaultRegistryStore());

// The user's key of the accepted serials: one string value per client folder, named by the folder
// in upper case, below the updater's root key, so that a new client version keeps it.
std::string AcceptedSerialsKey();
// The last serial accepted for the client folder; nothing when none was. A stored value that is
// no serial raises ENError (written to the boot log).
std::optional<std::int64_t> LastAcceptedSerial(
    const std::string& client_folder,
    platform::RegistryStore& store = platform::DefaultRegistryStore());
void StoreAcceptedSerial(const std::string& client_folder, std::int64_t serial,
                         platform::RegistryStore& store = platform::DefaultRegistryStore());

// Whether a file name of the release (relative, in Windows form) falls under a mask as the client's
// inventory takes it: each of its parts matches the mask's part at the same level, and it has no
// more parts than the mask.
bool CoveredByMask(std::string_view name, std::string_view mask);

// The current time of the system clock, in seconds since 1970-01-01 UTC.
std::int64_t UnixSecondsNow();

class ReleaseVerification {
 public:
  // Reads the trusted keys for an update of the client folder (a Windows-form path).
  explicit ReleaseVerification(std::string client_folder,
                               platform::RegistryStore& store = platform::DefaultRegistryStore());
  ReleaseVerification(const ReleaseVerification&) = delete;
  ReleaseVerification& operator=(const ReleaseVerification&) = delete;

  // Whether a key is set: the update must be checked.
  bool Active() const { return !keys_.empty(); }

  // Takes the manifest's text as read from `where` (the name shown): signed by a trusted key, its
  // expiry after `now`, its serial not lower than the last accepted for the folder.
  void AcceptManifest(std::string_view text, const std::string& where,
                      std::int64_t now = UnixSecondsNow());
  // The manifest could not be had from `where`, for `reason`.
  [[noreturn]] void RefuseMissingManifest(const std::string& where,
                                          const std::string& reason) const;

  // Whether the name (as the server or the source folder gives it) is the manifest's own, which
  // an update never stages.
  static bool IsManifest(std::string_view name);

  // A file staged for the name (at the path `staged`), of that size and digest: it must be listed
  // with both. A staged file refused is deleted.
  void CheckStagedFile(const std::string& name, const std::string& staged, std::uint64_t size,
                       const Sha256Digest& digest);
  // A file the update removes: it must not be listed.
  void CheckRemoval(const std::string& name) const;
  // Every listed file that a mask covers and that was not staged: the client's file of that name
  // must be there with the listed size and SHA-256 (the size compared first; the file read only
  // when it agrees).
  void CheckCoverage(const std::vector<std::string>& masks) const;
  // After the commit: stores the serial as the last accepted and writes the boot-log line
  // "Выпуск подписан издателем, номер <serial>"; without a key, writes "Выпуски не проверяются: не
  // задан ключ издателя (PublisherKeys)".
  void Committed();

  // The manifest taken; null before AcceptManifest.
  const ReleaseManifest* Manifest() const { return accepted_ ? &manifest_ : nullptr; }

 private:
  // The client folder's path of a name, upper-cased: one key for every spelling of one file.
  std::string Key(const std::string& name) const;
  // The refusal of a file of that size and digest for the listed one; empty when it matches.
  static std::string Mismatch(const ManifestFile& listed, const std::string& name,
                              std::uint64_t size, const Sha256Digest& digest);

  std::string client_folder_;
  platform::RegistryStore& store_;
  std::vector<std::string> keys_;
  ReleaseManifest manifest_;
  bool accepted_ = false;
  std::unordered_map<std::string, const ManifestFile*> by_key_;
  std::mutex staged_lock_;  // guards staged_
  std::set<std::string> staged_;
};

}  // namespace sarnol
