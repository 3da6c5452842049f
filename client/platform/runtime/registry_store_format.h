// Registry keys and values in memory, and the registry export text they are kept in
// ("Windows Registry Editor Version 5.00"). Key and value names compare without regard to letter
// case and keep the case they were created with; parsing reports the first fault with its line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sarnol::platform {

// Value types with their Windows numbers.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// Keys nest at most this deep below a root key, as on Windows.
inline constexpr int kMaxKeyDepth = 512;

// A typed value with its bytes as the registry holds them: texts are UTF-16LE with a terminating
// zero code unit, a DWORD is 4 bytes little-endian.
struct RegistryValue {
  std::uint32_t type = kRegNone;
  std::string data;

  static RegistryValue Text(std::string_view utf8, std::uint32_t type = kRegSz);
  static RegistryValue Dword(std::uint32_t value);
  static RegistryValue Binary(std::string_view bytes, std::uint32_t type = kRegBinary);

  // The UTF-8 text of string data, up to the first zero code unit.
  std::string AsText() const;

  bool operator==(const RegistryValue&) const = default;
};

// One key: its values in the order they were first written, and its subkeys ordered by name
// without regard to case. Copying copies the whole subtree.
class RegistryKey {
 public:
  explicit RegistryKey(std::string name = {}) : name_(std::move(name)) {}
  RegistryKey(const RegistryKey& other);
  RegistryKey& operator=(const RegistryKey& other);
  RegistryKey(RegistryKey&&) noexcept = default;
  RegistryKey& operator=(RegistryKey&&) noexcept = default;
  ~RegistryKey() = default;

  const std::string& Name() const { return name_; }

  // Values; the empty name is the key's default value. SetValue and DeleteValue say whether
  // anything changed. SetValue raises RegistryException for a name the export text cannot hold.
  const RegistryValue* FindValue(std::string_view name) const;
  bool SetValue(std::string_view name, RegistryValue value);
  bool DeleteValue(std::string_view name);
  std::vector<std::string> ValueNames() const;

  // Direct subkeys. CreateSubKey returns the existing key of that name when there is one and
  // raises RegistryException for an empty name or one with a backslash or a control character.
  const RegistryKey* FindSubKey(std::string_view name) const;
  RegistryKey* FindSubKey(std::string_view name);
  RegistryKey& CreateSubKey(std::string_view name);
  bool DeleteSubKey(std::string_view name);
  std::vector<std::string> SubKeyNames() const;

  // Paths below this key: names separated by backslashes; empty components (a leading, trailing
  // or doubled backslash) are skipped, so the empty path is this key itself. CreatePath also
  // raises when the path nests deeper than kMaxKeyDepth. DeletePath removes the key with its
  // subkeys and refuses the empty path.
  const RegistryKey* FindPath(std::string_view path) const;
  RegistryKey* FindPath(std::string_view path);
  RegistryKey& CreatePath(std::string_view path);
  bool DeletePath(std::string_view path);

  // Every value and subkey of `source`, recursively, written over this key's own. The source is
  // taken by value, so it may be this key or lie below it.
  void MergeFrom(RegistryKey source);

  struct NamedValue {
    std::string name;
    std::string folded;
    RegistryValue value;
  };
  const std::vector<NamedValue>& Values() const { return values_; }
  const std::map<std::string, std::unique_ptr<RegistryKey>>& SubKeys() const { return subkeys_; }

 private:
  std::string name_;
  std::vector<NamedValue> values_;
  std::map<std::string, std::unique_ptr<RegistryKey>> subkeys_;  // by case-folded name
};

// The components of a key path, empty ones skipped.
std::vector<std::string_view> SplitKeyPath(std::string_view path);

enum class RegistryParseStatus {
  kOk,
  kBadHeader,        // the first line is not the export format's header
  kBadKey,           // a malformed [key] line
  kValueOutsideKey,  // a value before the first key, or under a deleted key
  kBadValue,         // a malformed value line
  kBadEncoding,      // text without a byte-order mark that is not UTF-8
};

// The outcome of parsing a registry file: on failure, the 1-based line of the first fault and
// what is wrong there.
struct RegistryParseResult {
  RegistryParseStatus status = RegistryParseStatus::kOk;
  int line = 0;
  std::string description;

  explicit operator bool() const { return status == RegistryParseStatus::kOk; }
  // "line 7: ..." for a failure.
  std::string Text() const;
};

// Applies registry export text to `document`, a nameless key whose subkeys are the root keys
// (HKEY_CURRENT_USER, ...). The bytes are UTF-8, or UTF-8 or UTF-16LE with a byte-order mark
// (as the registry editor exports); empty text is an empty registry. [-key] lines delete keys and
// "name"=- deletes values, as on import. On failure `document` holds what was read before the
// fault.
RegistryParseResult ParseRegistryFile(std::string_view bytes, RegistryKey& document);

// The export text of `document` (UTF-8, CR LF line ends): the header, then every key in name
// order, each with its values in their order and a blank line.
std::string WriteRegistryFile(const RegistryKey& document);

}  // namespace sarnol::platform
