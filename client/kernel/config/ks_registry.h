// Typed access to one registry key: root key + root path + section. Every operation opens the
// key afresh (creating it when missing), so the section may change between calls. Failures
// raise Exception with the fixed messages below, or RegistryException for a value of the
// wrong form or a damaged registry file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/platform/os/registry_store.h"
#include "client/platform/runtime/date_time.h"

namespace sarnol {

enum TTypeSection { tHKEY_LOCAL_MACHINE, tHKEY_CURRENT_USER };
enum TTypeAccess { tKEY_ALL_ACCESS, tKEY_READ, tKEY_WRITE };

class TKsRegistry {
 public:
  // Root path "\Software\", HKEY_CURRENT_USER, all access; over the process's registry unless a
  // store is given.
  TKsRegistry();
  explicit TKsRegistry(platform::RegistryStore& store);
  static std::unique_ptr<TKsRegistry> CreateSection(const std::string& aSection);

  TKsRegistry(const TKsRegistry&) = delete;
  TKsRegistry& operator=(const TKsRegistry&) = delete;

  // Always empty or ending in a backslash: a value without one gets it appended.
  const std::string& RootSection() const { return FRootSection; }
  void SetRootSection(const std::string& value);
  const std::string& Section() const { return FSection; }
  void SetSection(const std::string& value) { FSection = value; }
  TTypeSection TypeSection() const { return FTypeSection; }
  void SetTypeSection(TTypeSection value);
  TTypeAccess TypeAccess() const { return FTypeAccess; }
  void SetTypeAccess(TTypeAccess value);
  platform::RegistryAccess& Reg() { return FReg; }

  // Empty keeps the section, "Empty" (any case) clears it, anything else becomes the section.
  void SetSectionWithRules(const std::string& aSection);

  // Opens RootSection + Section, creating it when missing; raises "Impossible to open section
  // in the registry, the path:  <full path>" when it cannot.
  void Open();
  void Close();

  // Opens the key and leaves it open.
  bool ValueExists(const std::string& Name);
  // Deletes RootSection + Section with its subkeys.
  bool DeleteKey();
  // Deletes a value of the key that is open now; false when none is.
  bool DeleteValue(const std::string& Name);

  // Strict reads raise "Parameter <Name> not found in the registry, the path: <full path>" for a
  // missing value; defaulting reads return Default. Both leave the key open.
  bool ReadBool(const std::string& Name);
  bool ReadBool(const std::string& Name, bool Default);
  int ReadInteger(const std::string& Name);
  int ReadInteger(const std::string& Name, int Default);
  std::string ReadString(const std::string& Name);  // also reads expandable strings
  std::string ReadString(const std::string& Name, const std::string& Default);
  double ReadFloat(const std::string& Name);
  double ReadFloat(const std::string& Name, double Default);
  TDateTime ReadDate(const std::string& Name);
  TDateTime ReadDate(const std::string& Name, TDateTime Default);
  TDateTime ReadTime(const std::string& Name);
  TDateTime ReadTime(const std::string& Name, TDateTime Default);
  TDateTime ReadDateTime(const std::string& Name);
  TDateTime ReadDateTime(const std::string& Name, TDateTime Default);
  // Currency amounts; stored as a 64-bit integer scaled by 10000.
  double ReadCurrency(const std::string& Name);
  double ReadCurrency(const std::string& Name, double Default);
  // Copies the binary value into Buffer and returns its size; raises RegistryException when it
  // does not fit.
  int ReadBinaryData(const std::string& Name, void* Buffer, int BufSize);

  // Each write opens the key, writes and closes it again.
  void WriteBool(const std::string& Name, bool Value);
  void WriteInteger(const std::string& Name, int Value);
  void WriteString(const std::string& Name, const std::string& Value);
  void WriteExpandString(const std::string& Name, const std::string& Value);
  void WriteFloat(const std::string& Name, double Value);
  void WriteDate(const std::string& Name, TDateTime Value);
  void WriteTime(const std::string& Name, TDateTime Value);
  void WriteDateTime(const std::string& Name, TDateTime Value);
  void WriteCurrency(const std::string& Name, double Value);
  void WriteBinaryData(const std::string& Name, const void* Buffer, int BufSize);

  // "HKEY_CURRENT_USER" (or "HKEY_LOCAL_MACHINE") + RootSection + Section, as messages name it.
  std::string FullPath() const;

 private:
  // The stored value after Open; nothing when it is missing.
  std::optional<platform::RegistryValue> Fetch(const std::string& Name);
  platform::RegistryValue Require(const std::string& Name);
  [[noreturn]] void WrongForm(const std::string& Name) const;
  std::int32_t AsInteger(const std::string& Name, const platform::RegistryValue& value) const;
  std::string AsString(const std::string& Name, const platform::RegistryValue& value) const;
  double AsDouble(const std::string& Name, const platform::RegistryValue& value) const;
  double AsCurrency(const std::string& Name, const platform::RegistryValue& value) const;
  void Put(const std::string& Name, const platform::RegistryValue& value);

  platform::RegistryAccess FReg;
  std::string FSection;
  TTypeSection FTypeSection = tHKEY_CURRENT_USER;
  TTypeAccess FTypeAccess = tKEY_ALL_ACCESS;
  std::string FRootSection = "\\Software\\";
};

// Keys of the current user's registry, for the start-up's per-version key.
bool CurrentUserKeyExists(const std::string& key);
// When `source` exists and `target` does not, creates `target` as a copy of `source` with all
// its values and subkeys; returns whether it did.
bool CopyCurrentUserKey(const std::string& source, const std::string& target);
// The start-up's inheritance of settings by a new client version: when the key of `minor`
// does not exist and minor is not 0, copies the key of minor - 1 into it, or, when that does not
// exist and minor is above 1, the key of minor - 2. `key_of` names the key of a minor version.
void InheritPreviousVersionKey(const std::function<std::string(int minor)>& key_of, int minor);

}  // namespace sarnol
