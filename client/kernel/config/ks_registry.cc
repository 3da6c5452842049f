/*
 * Reads and writes typed values of one registry key, converting between C++ types and the stored
 * type and bytes. Reads go through Fetch, which opens the key, and then through an As... converter
 * that checks type and size; writes go through Put, which opens and closes the key around a single
 * value. Reads leave the key open, and DeleteValue depends on that because it opens nothing
 * itself. The free functions at the end work on whole keys of the current user.
 */
#include "client/kernel/config/ks_registry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/scope_exit.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol {
namespace {

using platform::RegistryValue;

// Lowest byte first, whatever the host's byte order: 0x0102 becomes 02 01 followed by six zero
// bytes.
std::string EightBytes(std::uint64_t bits) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return bytes;
}

// Reads exactly eight bytes without checking, so callers verify the size first.
std::uint64_t FromEightBytes(const std::string& bytes) {
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(bytes[i]);
  return bits;
}

RegistryValue DoubleValue(double value) {
  return RegistryValue::Binary(EightBytes(std::bit_cast<std::uint64_t>(value)));
}

}  // namespace

TKsRegistry::TKsRegistry() : TKsRegistry(platform::DefaultRegistryStore()) {}

// These two settings must agree with the initial values of FTypeSection and FTypeAccess.
// SetTypeAccess returns early when the value is unchanged, so a mismatch here would not be
// corrected by asking for all access later.
TKsRegistry::TKsRegistry(platform::RegistryStore& store) : FReg(store) {
  FReg.SetRootKey(platform::RegistryRoot::kCurrentUser);
  FReg.SetAccess(platform::RegistryAccessMask::kAllAccess);
}

std::unique_ptr<TKsRegistry> TKsRegistry::CreateSection(const std::string& aSection) {
  auto registry = std::make_unique<TKsRegistry>();
  registry->SetSection(aSection);
  return registry;
}

void TKsRegistry::SetRootSection(const std::string& value) {
  FRootSection = AddTrailingBackslash(value);
}

void TKsRegistry::SetTypeSection(TTypeSection value) {
  FReg.SetRootKey(value == tHKEY_LOCAL_MACHINE ? platform::RegistryRoot::kLocalMachine
                                               : platform::RegistryRoot::kCurrentUser);
  FTypeSection = value;
}

void TKsRegistry::SetTypeAccess(TTypeAccess value) {
  if (value == FTypeAccess) return;
  switch (value) {
    case tKEY_READ:
      FReg.SetAccess(platform::RegistryAccessMask::kRead);
      break;
    case tKEY_WRITE:
      FReg.SetAccess(platform::RegistryAccessMask::kWrite);
      break;
    default:
      FReg.SetAccess(platform::RegistryAccessMask::kAllAccess);
  }
  FTypeAccess = value;
}

// Since an empty argument means "keep", the word "Empty" is the way to ask for no section, which
// makes the root path itself the key.
void TKsRegistry::SetSectionWithRules(const std::string& aSection) {
  if (aSection.empty()) return;
  FSection = SameText(aSection, "Empty") ? std::string() : aSection;
}

std::string TKsRegistry::FullPath() const {
  return std::string(platform::RootKeyName(FReg.RootKey())) + FRootSection + FSection;
}

void TKsRegistry::Open() {
  // The key left open by an earlier read may belong to another section, so it is closed before the
  // current path is opened.
  FReg.CloseKey();
  if (!FReg.OpenKey(FRootSection + FSection, true)) {
    throw Exception("Impossible to open section in the registry, the path:  " + FullPath());
  }
}

void TKsRegistry::Close() {
  FReg.CloseKey();
}

// The key stays open afterwards, so a DeleteValue that follows acts on this key.
bool TKsRegistry::ValueExists(const std::string& Name) {
  Open();
  return FReg.ValueExists(Name);
}

bool TKsRegistry::DeleteKey() {
  return FReg.DeleteKey(FRootSection + FSection);
}

// Works on whatever key the last call left open, not on the current section if that has changed
// since. After a write the key is closed, so Open or a read has to come first.
bool TKsRegistry::DeleteValue(const std::string& Name) {
  return FReg.DeleteValue(Name);
}

std::optional<RegistryValue> TKsRegistry::Fetch(const std::string& Name) {
  Open();
  return FReg.ReadValue(Name);
}

// Turns a missing value into an exception; the strict reads are built on this, the defaulting ones
// on Fetch.
RegistryValue TKsRegistry::Require(const std::string& Name) {
  std::optional<RegistryValue> value = Fetch(Name);
  if (!value) {
    throw Exception("Parameter " + Name + " not found in the registry, the path: " + FullPath());
  }
  return std::move(*value);
}

void TKsRegistry::WrongForm(const std::string& Name) const {
  throw RegistryException("Parameter " + Name +
                          " in the registry has the wrong type or size, the path: " + FullPath());
}

// The four bytes are joined from the highest down, as the value is stored lowest byte first, and
// then taken as signed: FF FF FF FF reads as -1.
std::int32_t TKsRegistry::AsInteger(const std::string& Name, const RegistryValue& value) const {
  if (value.type != platform::kRegDword || value.data.size() != 4) WrongForm(Name);
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) bits = (bits << 8) | static_cast<unsigned char>(value.data[i]);
  return static_cast<std::int32_t>(bits);
}

std::string TKsRegistry::AsString(const std::string& Name, const RegistryValue& value) const {
  if (value.type != platform::kRegSz && value.type != platform::kRegExpandSz) WrongForm(Name);
  return value.AsText();
}

// The eight bytes are the bit pattern of the double, so a value written by WriteFloat comes back
// bit for bit.
double TKsRegistry::AsDouble(const std::string& Name, const RegistryValue& value) const {
  if (value.type != platform::kRegBinary || value.data.size() != 8) WrongForm(Name);
  return std::bit_cast<double>(FromEightBytes(value.data));
}

// Has the same type and size as a stored double, so the check cannot tell them apart: an amount
// must be read by ReadCurrency and a float by ReadFloat. A stored 123400 reads as 12.34.
double TKsRegistry::AsCurrency(const std::string& Name, const RegistryValue& value) const {
  if (value.type != platform::kRegBinary || value.data.size() != 8) WrongForm(Name);
  return static_cast<double>(static_cast<std::int64_t>(FromEightBytes(value.data))) / 10000.0;
}

bool TKsRegistry::ReadBool(const std::string& Name) {
  return AsInteger(Name, Require(Name)) != 0;
}

// Default stands in only for a missing value; one of the wrong type or size still raises
// RegistryException.
bool TKsRegistry::ReadBool(const std::string& Name, bool Default) {
  const auto value = Fetch(Name);
  return value ? AsInteger(Name, *value) != 0 : Default;
}

int TKsRegistry::ReadInteger(const std::string& Name) {
  return AsInteger(Name, Require(Name));
}

int TKsRegistry::ReadInteger(const std::string& Name, int Default) {
  const auto value = Fetch(Name);
  return value ? AsInteger(Name, *value) : Default;
}

std::string TKsRegistry::ReadString(const std::string& Name) {
  return AsString(Name, Require(Name));
}

std::string TKsRegistry::ReadString(const std::string& Name, const std::string& Default) {
  const auto value = Fetch(Name);
  return value ? AsString(Name, *value) : Default;
}

double TKsRegistry::ReadFloat(const std::string& Name) {
  return AsDouble(Name, Require(Name));
}

double TKsRegistry::ReadFloat(const std::string& Name, double Default) {
  const auto value = Fetch(Name);
  return value ? AsDouble(Name, *value) : Default;
}

// Dates, times and both together share the stored form of a double, so these readers differ only
// in name.
TDateTime TKsRegistry::ReadDate(const std::string& Name) {
  return ReadFloat(Name);
}
TDateTime TKsRegistry::ReadDate(const std::string& Name, TDateTime Default) {
  return ReadFloat(Name, Default);
}
TDateTime TKsRegistry::ReadTime(const std::string& Name) {
  return ReadFloat(Name);
}
TDateTime TKsRegistry::ReadTime(const std::string& Name, TDateTime Default) {
  return ReadFloat(Name, Default);
}
TDateTime TKsRegistry::ReadDateTime(const std::string& Name) {
  return ReadFloat(Name);
}
TDateTime TKsRegistry::ReadDateTime(const std::string& Name, TDateTime Default) {
  return ReadFloat(Name, Default);
}

double TKsRegistry::ReadCurrency(const std::string& Name) {
  return AsCurrency(Name, Require(Name));
}

double TKsRegistry::ReadCurrency(const std::string& Name, double Default) {
  const auto value = Fetch(Name);
  return value ? AsCurrency(Name, *value) : Default;
}

int TKsRegistry::ReadBinaryData(const std::string& Name, void* Buffer, int BufSize) {
  const RegistryValue value = Require(Name);
  if (value.type != platform::kRegBinary && value.type != platform::kRegNone) WrongForm(Name);
  // The size is checked before anything is copied, so Buffer is unchanged when this raises. A
  // negative BufSize counts as zero, which only an empty value fits; that returns 0 without
  // touching Buffer.
  if (value.data.size() > static_cast<size_t>(std::max(BufSize, 0))) {
    throw RegistryException("Parameter " + Name + " in the registry is longer than " +
                            std::to_string(BufSize) + " bytes, the path: " + FullPath());
  }
  if (!value.data.empty()) std::memcpy(Buffer, value.data.data(), value.data.size());
  return static_cast<int>(value.data.size());
}

void TKsRegistry::Put(const std::string& Name, const RegistryValue& value) {
  Open();
  // Set up after Open has succeeded, so the key is closed again even when WriteValue raises.
  const ScopeExit close([this] { Close(); });
  FReg.WriteValue(Name, value);
}

void TKsRegistry::WriteBool(const std::string& Name, bool Value) {
  Put(Name, RegistryValue::Dword(Value ? 1 : 0));
}

void TKsRegistry::WriteInteger(const std::string& Name, int Value) {
  Put(Name, RegistryValue::Dword(static_cast<std::uint32_t>(Value)));
}

void TKsRegistry::WriteString(const std::string& Name, const std::string& Value) {
  Put(Name, RegistryValue::Text(Value));
}

void TKsRegistry::WriteExpandString(const std::string& Name, const std::string& Value) {
  Put(Name, RegistryValue::Text(Value, platform::kRegExpandSz));
}

void TKsRegistry::WriteFloat(const std::string& Name, double Value) {
  Put(Name, DoubleValue(Value));
}
void TKsRegistry::WriteDate(const std::string& Name, TDateTime Value) {
  WriteFloat(Name, Value);
}
void TKsRegistry::WriteTime(const std::string& Name, TDateTime Value) {
  WriteFloat(Name, Value);
}
void TKsRegistry::WriteDateTime(const std::string& Name, TDateTime Value) {
  WriteFloat(Name, Value);
}

void TKsRegistry::WriteCurrency(const std::string& Name, double Value) {
  // Rounded, not cut off, because the product may fall just below the intended whole number.
  const double scaled = std::round(Value * 10000.0);
  // The scaled amount must fit the 64-bit integer it is stored as.
  if (!(std::fabs(scaled) < 9.2e18)) {
    throw ConvertError("Currency value out of range for parameter " + Name);
  }
  Put(Name, RegistryValue::Binary(
                EightBytes(static_cast<std::uint64_t>(static_cast<std::int64_t>(scaled)))));
}

void TKsRegistry::WriteBinaryData(const std::string& Name, const void* Buffer, int BufSize) {
  // A zero or negative size writes an empty binary value and never reads Buffer.
  const size_t size = BufSize > 0 ? static_cast<size_t>(BufSize) : 0;
  Put(Name, RegistryValue::Binary(size ? std::string(static_cast<const char*>(Buffer), size)
                                       : std::string()));
}

bool CurrentUserKeyExists(const std::string& key) {
  return platform::DefaultRegistryStore().KeyExists(platform::RegistryRoot::kCurrentUser, key);
}

bool CopyCurrentUserKey(const std::string& source, const std::string& target) {
  return platform::DefaultRegistryStore().CopyKeyToNew(platform::RegistryRoot::kCurrentUser, source,
                                                       target);
}

// Looks back two minor versions at most. For minor 5 with no key of its own, key 4 is copied if it
// exists, otherwise key 3; settings found only under key 2 are not picked up. An existing target
// is left alone, so the copy does not overwrite settings already there.
void InheritPreviousVersionKey(const std::function<std::string(int minor)>& key_of, int minor) {
  const std::string target = key_of(minor);
  if (minor == 0 || CurrentUserKeyExists(target)) return;
  std::string source = key_of(minor - 1);
  // The test for minor above 1 keeps key_of from being asked for version -1. If neither source
  // exists, the copy below does nothing.
  if (!CurrentUserKeyExists(source) && minor > 1) source = key_of(minor - 2);
  CopyCurrentUserKey(source, target);
}

}  // namespace sarnol
