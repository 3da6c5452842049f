// The registry: two root keys, each kept in a registry export file. RegistryStore is the small
// read/modify interface behind every registry operation; RegistryFileStore keeps the current
// user's hive in $XDG_CONFIG_HOME/sarnol/user.reg and the local machine's in $SARNOL_HKLM_FILE
// (default $XDG_CONFIG_HOME/sarnol/machine.reg); on Windows the store is the system registry.
// Failures raise RegistryException.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/registry_store_format.h"

namespace sarnol::platform {

enum class RegistryRoot { kLocalMachine, kCurrentUser };

// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
const char* RootKeyName(RegistryRoot root);

// A hive file that does not parse. Nothing is written over it; the message names the file and
// the line, the log detail what the reader found there.
class RegistryFileDamaged : public RegistryException {
 public:
  RegistryFileDamaged(const std::string& file, RegistryParseResult result);
  const RegistryParseResult& Result() const { return result_; }

 private:
  RegistryParseResult result_;
};

// Key paths are relative to the root key, names separated by backslashes; leading, trailing and
// doubled backslashes are ignored. Names compare without regard to letter case. The operations
// are made of Read and Modify here; a store that keeps keys itself (the system registry) gives
// its own.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // Calls `reader` with the root key as it is now stored. Of the system registry, a key or value
  // whose name the export text cannot hold (a control character) is left out with what is below it.
  virtual void Read(RegistryRoot root, const std::function<void(const RegistryKey&)>& reader) = 0;
  // Calls `change` with the root key as it is now stored and stores the result when `change`
  // returns true; no other change to the same root comes in between.
  virtual void Modify(RegistryRoot root, const std::function<bool(RegistryKey&)>& change) = 0;

  virtual bool KeyExists(RegistryRoot root, std::string_view path);
  // Creates the key and its missing parents; nothing is written when it exists.
  virtual void CreateKey(RegistryRoot root, std::string_view path);
  // With its subkeys; false when it does not exist (or for the root key itself).
  virtual bool DeleteKey(RegistryRoot root, std::string_view path);
  virtual std::vector<std::string> SubKeyNames(RegistryRoot root, std::string_view path);
  virtual std::vector<std::string> ValueNames(RegistryRoot root, std::string_view path);

  virtual std::optional<RegistryValue> ReadValue(RegistryRoot root, std::string_view path,
                                                 std::string_view name);
  // Creates the key when it is missing.
  virtual void WriteValue(RegistryRoot root, std::string_view path, std::string_view name,
                          const RegistryValue& value);
  virtual bool DeleteValue(RegistryRoot root, std::string_view path, std::string_view name);

  // When `source` exists and `target` does not, creates `target` with every value and subkey of
  // `source`, recursively, and returns true; `source` stays. Otherwise changes nothing.
  virtual bool CopyKeyToNew(RegistryRoot root, std::string_view source, std::string_view target);
};

#ifndef _WIN32
// The registry export files, the registry of POSIX systems. Every change re-reads the file under an
// exclusive lock on a lock file beside it ("user.reg.lock"), writes a temporary file in the same
// folder, syncs it and renames it over the hive; reads take a shared lock. A missing file is an
// empty hive.
class RegistryFileStore : public RegistryStore {
 public:
  // The files named by the environment, looked up on every operation.
  RegistryFileStore() = default;
  // Fixed files (POSIX paths).
  RegistryFileStore(std::string user_file, std::string machine_file);

  // The POSIX path of the hive file of `root`.
  std::string HiveFile(RegistryRoot root) const;

  void Read(RegistryRoot root, const std::function<void(const RegistryKey&)>& reader) override;
  void Modify(RegistryRoot root, const std::function<bool(RegistryKey&)>& change) override;

 private:
  std::string user_file_;
  std::string machine_file_;
};
#endif

// The process's registry: a RegistryFileStore on the files the environment names; on Windows the
// system registry (HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE).
RegistryStore& DefaultRegistryStore();

enum class RegistryAccessMask { kAllAccess, kRead, kWrite };

// A root key, an access mask and at most one open key, over a store. Reads need read access
// and see nothing without it; writes need write access.
class RegistryAccess {
 public:
  explicit RegistryAccess(RegistryStore& store = DefaultRegistryStore()) : store_(store) {}

  RegistryRoot RootKey() const { return root_; }
  void SetRootKey(RegistryRoot root) { root_ = root; }
  RegistryAccessMask Access() const { return access_; }
  void SetAccess(RegistryAccessMask access) { access_ = access; }
  RegistryStore& Store() const { return store_; }

  // Closes any open key, then opens `path`, creating it when missing and `can_create` is set.
  // False when the key is missing or cannot be created; a damaged hive raises
  // RegistryFileDamaged.
  bool OpenKey(std::string_view path, bool can_create);
  void CloseKey();
  bool HasOpenKey() const { return open_.has_value(); }
  // The open key's path as given to OpenKey; empty when none is open.
  std::string CurrentPath() const { return open_.value_or(std::string()); }

  // Of the open key; false or nothing without one.
  bool ValueExists(std::string_view name) const;
  std::optional<RegistryValue> ReadValue(std::string_view name) const;
  // Raises RegistryException without an open key or without write access.
  void WriteValue(std::string_view name, const RegistryValue& value);
  bool DeleteValue(std::string_view name);

  // Deletes a key of the root key with its subkeys, whatever key is open.
  bool DeleteKey(std::string_view path);

 private:
  bool CanRead() const { return access_ != RegistryAccessMask::kWrite; }
  bool CanWrite() const { return access_ != RegistryAccessMask::kRead; }

  RegistryStore& store_;
  RegistryRoot root_ = RegistryRoot::kCurrentUser;
  RegistryAccessMask access_ = RegistryAccessMask::kAllAccess;
  std::optional<std::string> open_;
};

}  // namespace sarnol::platform
