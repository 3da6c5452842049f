/*
 * Reads and writes a tree of registry keys as the text of a registry export file, and implements
 * the tree itself. Reading goes line by line: a key line selects or deletes a key in the caller's
 * document, and the value lines after it change the selected key, so changes made before a faulty
 * line stay in the document. Writing walks the tree depth first and picks for each value a form
 * that the parser reads back to the same bytes. Names are compared in folded form but kept as
 * first written, and value data is held as raw little-endian bytes.
 */
#include "client/platform/runtime/registry_store_format.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol::platform {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// The form under which names are compared and subkeys are stored: "Path" and "PATH" are one name.
// Store and look up through this function alone, or entries will not be found.
std::string Fold(std::string_view name) {
  return UpperCase(name);
}

// The cast matters where char is signed: the bytes of non-ASCII UTF-8 letters would be negative
// and pass for control characters. A tab is allowed.
bool IsControl(char c) {
  return static_cast<unsigned char>(c) < 0x20 && c != '\t';
}

bool HasControl(std::string_view text) {
  for (char c : text)
    if (IsControl(c)) return true;
  return false;
}

// Why a name cannot be stored, or nullptr. The export text has no way to write a control
// character in a name, and a key name cannot hold the path separator.
const char* NameFault(std::string_view name, bool key) {
  // Only a key name may not be empty; an empty value name stands for the key's default value,
  // written as @.
  if (key && name.empty()) return "it is empty";
  if (!IsValidUtf8(name)) return "it is not UTF-8 text";
  if (HasControl(name)) return "it holds a control character";
  if (key && name.find('\\') != std::string_view::npos) return "it holds a backslash";
  return nullptr;
}

// The throwing form of the check, for callers of the tree. The parser calls NameFault itself, so
// that a bad name in a file becomes a result with a line number.
void CheckName(std::string_view name, bool key) {
  if (const char* fault = NameFault(name, key)) {
    throw RegistryException(
        std::string(key ? "Invalid registry key name \"" : "Invalid registry value name \"") +
        std::string(name) + "\": " + fault);
  }
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The prefix must be given in lower case, since only the text is folded.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && AsciiLowerCase(s.substr(0, prefix.size())) == prefix;
}

// Reads up to `max_digits` hex digits at `i`; false when there are none.
bool ReadHex(std::string_view s, size_t& i, size_t max_digits, std::uint32_t& value) {
  // Digits past the limit stay unread at i for the caller to refuse. With a limit of 8 the value
  // just fills 32 bits and cannot overflow.
  const size_t start = i;
  value = 0;
  while (i < s.size() && i - start < max_digits && HexDigit(s[i]) >= 0) {
    value = value * 16 + static_cast<std::uint32_t>(HexDigit(s[i]));
    ++i;
  }
  return i > start;
}

// Good for one Run: the position, the line number and the result are not reset. The line methods
// return false after Fail has filled in result_, which stops the run.
class Parser {
 public:
  Parser(std::string text, RegistryKey& document) : text_(std::move(text)), document_(document) {}

  RegistryParseResult Run() {
    if (!IsValidUtf8(text_)) return EncodingFault();
    // A blank text counts as an empty store and is accepted without the header.
    if (TrimBlanks(Trim(text_)).empty()) return {};
    std::string_view line;
    while (NextLine(line)) {
      if (line_ == 1) {
        if (TrimBlanks(line) != kHeader) {
          Fail(RegistryParseStatus::kBadHeader,
               "the first line must be \"" + std::string(kHeader) + "\"");
          return result_;
        }
        continue;
      }
      const std::string_view s = TrimBlanks(line);
      if (s.empty() || s.front() == ';') continue;
      const bool ok = s.front() == '[' ? KeyLine(s) : ValueLine(s);
      if (!ok) return result_;
    }
    return {};
  }

 private:
  // Text without a byte-order mark must be UTF-8: read any other way, a stray byte would garble
  // every other letter of the file, and the next write would keep them garbled.
  RegistryParseResult EncodingFault() {
    std::string_view line;
    // The loop stops at the first bad line, so line_ names it for Fail. Splitting at a newline
    // cannot cut a letter in two, as the bytes of a multi-byte UTF-8 letter are all above 0x7F.
    while (NextLine(line) && IsValidUtf8(line)) {
    }
    Fail(RegistryParseStatus::kBadEncoding, "the text is not UTF-8");
    return result_;
  }

  // Accepts both LF and CRLF ends, and a last line without one. The line is a view into text_,
  // which must therefore stay unchanged during the run.
  bool NextLine(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t end = text_.find('\n', pos_);
    if (end == std::string::npos) end = text_.size();
    line = std::string_view(text_).substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = end + 1;
    ++line_;
    return true;
  }

  // Reports the line read last, which for continued hex data is the continuation line at fault.
  // Returns false so that a caller can fail and return in one statement.
  bool Fail(RegistryParseStatus status, std::string description) {
    result_.status = status;
    result_.line = line_;
    result_.description = std::move(description);
    return false;
  }

  // "[A\B]" selects the key, creating what is absent, and "[-A\B]" deletes it with its subkeys.
  // For "[A\B\C]", CreateSubKey gets "A" and CreatePath gets "\B\C", whose leading backslash
  // SplitKeyPath skips.
  bool KeyLine(std::string_view s) {
    if (s.size() < 2 || s.back() != ']') {
      return Fail(RegistryParseStatus::kBadKey, "a key line must end with \"]\"");
    }
    std::string_view path = s.substr(1, s.size() - 2);
    const bool remove = !path.empty() && path.front() == '-';
    if (remove) path.remove_prefix(1);
    // Split here and not with SplitKeyPath, which drops empty names: "A\\B" must be refused, and
    // "[]" gives one empty name that fails the check below.
    std::vector<std::string_view> names;
    size_t start = 0;
    for (;;) {
      const size_t slash = path.find('\\', start);
      names.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    for (std::string_view name : names) {
      if (const char* fault = NameFault(name, true)) {
        return Fail(RegistryParseStatus::kBadKey,
                    "the key name \"" + std::string(name) + "\" is invalid: " + fault);
      }
    }
    // One more than the limit, because names also counts the root key. Together with the name
    // check this keeps CreateSubKey and CreatePath from throwing on a bad file.
    if (names.size() > static_cast<size_t>(kMaxKeyDepth) + 1) {
      return Fail(RegistryParseStatus::kBadKey,
                  "keys nest deeper than " + std::to_string(kMaxKeyDepth) + " levels");
    }
    if (remove) {
      // Deleting a key that does not exist is no fault. The selected key may have been inside the
      // deleted tree, so the pointer is cleared, and a value line before the next key line is
      // refused.
      document_.DeletePath(path);
      current_ = nullptr;
    } else {
      // The depth limit counts the levels below the root key.
      current_ =
          &document_.CreateSubKey(names.front()).CreatePath(path.substr(names.front().size()));
    }
    return true;
  }

  // A quoted text at s[i] with \\ and \" escaped; i ends past the closing quote.
  bool Quoted(std::string_view s, size_t& i, std::string& out) {
    out.clear();
    // Starts on the opening quote, which the first step skips. The written text "C:\\a" gives
    // C:\a, while "C:\a" fails, because a backslash may stand only before another backslash or a
    // quote.
    for (++i; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (IsControl(c)) {
        return Fail(RegistryParseStatus::kBadValue, "a control character in a quoted text");
      }
      if (c == '\\') {
        if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
          return Fail(RegistryParseStatus::kBadValue,
                      "a backslash in a quoted text must be written \\\\ or start \\\"");
        }
        // Steps onto the escaped character, so that it is added below without being taken for a
        // closing quote.
        ++i;
      }
      out += s[i];
    }
    return Fail(RegistryParseStatus::kBadValue, "a quoted text is not closed");
  }

  bool ValueLine(std::string_view s) {
    if (!current_) {
      return Fail(RegistryParseStatus::kValueOutsideKey, "a value outside a key");
    }
    std::string name;
    size_t i = 0;
    if (s.front() == '@') {
      i = 1;
    } else if (s.front() == '"') {
      if (!Quoted(s, i, name)) return false;
    } else {
      return Fail(RegistryParseStatus::kBadValue,
                  "a value line must start with @ or a quoted name");
    }
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') {
      return Fail(RegistryParseStatus::kBadValue, "\"=\" must follow the value name");
    }
    ++i;
    while (i < s.size() && IsBlank(s[i])) ++i;
    const std::string_view data = s.substr(i);

    // A bare minus deletes the value, and one that is absent is no fault. The quoted text "-"
    // begins with a quote and so is stored as data.
    if (data == "-") {
      current_->DeleteValue(name);
      return true;
    }
    std::optional<RegistryValue> value;
    if (!data.empty() && data.front() == '"') {
      std::string text;
      size_t j = 0;
      if (!Quoted(data, j, text)) return false;
      if (!TrimBlanks(data.substr(j)).empty()) return TrailingText();
      value = RegistryValue::Text(text);
    } else if (StartsWithNoCase(data, "dword:")) {
      size_t j = 6;
      std::uint32_t v = 0;
      // A ninth digit is left over by ReadHex and caught as trailing text, so "dword:123456789"
      // fails instead of losing a digit.
      if (!ReadHex(data, j, 8, v) || !TrimBlanks(data.substr(j)).empty()) {
        return Fail(RegistryParseStatus::kBadValue, "dword: must be followed by 1 to 8 hex digits");
      }
      value = RegistryValue::Dword(v);
    } else if (StartsWithNoCase(data, "hex")) {
      value.emplace();
      if (!HexValue(data.substr(3), *value)) return false;
    } else {
      return Fail(RegistryParseStatus::kBadValue,
                  "the value must be a quoted text, dword:, hex: or hex(type):");
    }
    // The name check in SetValue cannot fail here: the whole text passed the UTF-8 check and
    // Quoted refused control characters. When a name is repeated under a key, the last line wins.
    current_->SetValue(name, std::move(*value));
    return true;
  }

  bool TrailingText() { return Fail(RegistryParseStatus::kBadValue, "text after the value"); }

  // ":bytes" or "(type):bytes"; bytes are comma-separated hex pairs, and a line ending in a
  // backslash continues on the next line.
  bool HexValue(std::string_view s, RegistryValue& value) {
    size_t i = 0;
    value.type = kRegBinary;
    if (i < s.size() && s[i] == '(') {
      ++i;
      if (!ReadHex(s, i, 8, value.type) || i >= s.size() || s[i] != ')') {
        return Fail(RegistryParseStatus::kBadValue,
                    "hex( must be followed by a hex type and \")\"");
      }
      ++i;
    }
    if (i >= s.size() || s[i] != ':') {
      return Fail(RegistryParseStatus::kBadValue, "\":\" must follow hex or hex(type)");
    }
    ++i;
    // Two flags, because a missing byte is allowed at the start but not after a comma: "hex:"
    // gives empty data, while "hex:01," is a fault. Both live across continuation lines, so a line
    // may end in a comma and its backslash.
    bool expect_byte = true;  // at the start, or after a comma
    bool after_comma = false;
    std::string_view piece = s.substr(i);
    for (;;) {
      piece = TrimBlanks(piece);
      const bool continues = !piece.empty() && piece.back() == '\\';
      if (continues) piece.remove_suffix(1);
      for (size_t j = 0; j < piece.size();) {
        const char c = piece[j];
        if (IsBlank(c)) {
          ++j;
        } else if (c == ',') {
          if (expect_byte) return Fail(RegistryParseStatus::kBadValue, "a hex byte is missing");
          expect_byte = after_comma = true;
          ++j;
        } else if (HexDigit(c) >= 0) {
          if (!expect_byte) {
            return Fail(RegistryParseStatus::kBadValue, "hex bytes must be separated by commas");
          }
          std::uint32_t byte = 0;
          // One digit is a whole byte: "a" gives 0x0A. In "123" the byte 12 is read, and the 3
          // then fails for want of a comma.
          ReadHex(piece, j, 2, byte);
          value.data += static_cast<char>(byte);
          expect_byte = after_comma = false;
        } else {
          return Fail(RegistryParseStatus::kBadValue, std::string("\"") + c + "\" in hex data");
        }
      }
      if (!continues) break;
      std::string_view next;
      // Takes the next line from the same reader as Run, so Run goes on after the continued value
      // and line numbers stay right.
      if (!NextLine(next)) {
        return Fail(RegistryParseStatus::kBadValue, "the value continues past the end of the file");
      }
      piece = next;
    }
    if (after_comma) return Fail(RegistryParseStatus::kBadValue, "a hex byte is missing");
    return true;
  }

  std::string text_;
  RegistryKey& document_;
  // The key that value lines change; null before the first key line and after a deletion. It
  // points into document_, whose subkeys are held by unique_ptr, so adding other keys does not
  // move it.
  RegistryKey* current_ = nullptr;
  size_t pos_ = 0;
  int line_ = 0;
  RegistryParseResult result_;
};

// The reverse of Parser::Quoted. It does not escape control characters, so names must have passed
// CheckName and texts IsPlainText.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A string value is written as quoted text only when reading that text back gives the same
// bytes; anything else (no terminator, an inner zero, control characters) is written as hex(1).
bool IsPlainText(const RegistryValue& value) {
  if (value.type != kRegSz) return false;
  const std::string text = value.AsText();
  // The data 41 00 reads as "A", but Text("A") gives 41 00 00 00; the two differ, so the value
  // goes out as hex and keeps its missing terminator.
  return !HasControl(text) && RegistryValue::Text(text) == value;
}

void WriteValue(const RegistryKey::NamedValue& entry, std::string& out) {
  std::string line = entry.name.empty() ? "@=" : Quote(entry.name) + "=";
  const RegistryValue& v = entry.value;
  char buf[32];
  if (IsPlainText(v)) {
    line += Quote(v.AsText());
  } else if (v.type == kRegDword && v.data.size() == 4) {
    std::uint32_t x = 0;
    // Goes from the highest byte down, as the data is little-endian: 2A 01 00 00 gives
    // dword:0000012a. A dword of any other length is written as hex to keep its bytes.
    for (int b = 3; b >= 0; --b) x = (x << 8) | static_cast<unsigned char>(v.data[b]);
    std::snprintf(buf, sizeof buf, "dword:%08x", x);
    line += buf;
  } else {
    if (v.type == kRegBinary) {
      line += "hex:";
    } else {
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
      line += buf;
    }
    // Long data wraps as the export format does: after the comma that takes a line past 76
    // characters, a backslash, and the next line indented by two blanks.
    for (size_t i = 0; i < v.data.size(); ++i) {
      std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(v.data[i]));
      line += buf;
      // No comma after the last byte, since HexValue refuses one.
      if (i + 1 == v.data.size()) break;
      line += ',';
      if (line.size() > 76) {
        out += line;
        out += "\\\r\n";
        line = "  ";
      }
    }
  }
  out += line;
  out += "\r\n";
}

// A key line is written even for a key without values, so that empty keys survive a round trip.
// Values must come before the subkeys: after a subkey's line they would belong to that subkey.
void WriteKey(const RegistryKey& key, const std::string& path, std::string& out) {
  out += '[';
  out += path;
  out += "]\r\n";
  for (const auto& entry : key.Values()) WriteValue(entry, out);
  out += "\r\n";
  for (const auto& [folded, sub] : key.SubKeys()) WriteKey(*sub, path + "\\" + sub->Name(), out);
}

}  // namespace

// Stores UTF-16 with the low byte first and a two-byte zero at the end: "A" becomes 41 00 00 00,
// and the empty text 00 00.
RegistryValue RegistryValue::Text(std::string_view utf8, std::uint32_t type) {
  RegistryValue v;
  v.type = type;
  const std::u16string units = Utf8ToUtf16(utf8);
  v.data.reserve(units.size() * 2 + 2);
  for (char16_t u : units) {
    v.data += static_cast<char>(u & 0xFF);
    v.data += static_cast<char>(u >> 8);
  }
  v.data.append(2, '\0');
  return v;
}

RegistryValue RegistryValue::Dword(std::uint32_t value) {
  RegistryValue v;
  v.type = kRegDword;
  for (int i = 0; i < 4; ++i) v.data += static_cast<char>((value >> (8 * i)) & 0xFF);
  return v;
}

RegistryValue RegistryValue::Binary(std::string_view bytes, std::uint32_t type) {
  RegistryValue v;
  v.type = type;
  v.data = bytes;
  return v;
}

// Reads up to the first zero unit or the end of the data, so a missing terminator is accepted. An
// odd last byte is ignored, and the type is not looked at.
std::string RegistryValue::AsText() const {
  std::u16string units;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto u = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                         (static_cast<unsigned char>(data[i + 1]) << 8));
    if (u == 0) break;
    units += u;
  }
  return Utf16ToUtf8(units);
}

// Subkeys are owned through unique_ptr, so a copy has to build its own subtree, key by key.
RegistryKey::RegistryKey(const RegistryKey& other) : name_(other.name_), values_(other.values_) {
  for (const auto& [folded, sub] : other.subkeys_)
    subkeys_.emplace(folded, std::make_unique<RegistryKey>(*sub));
}

RegistryKey& RegistryKey::operator=(const RegistryKey& other) {
  // The temporary is a full copy made before anything here is dropped, so assigning a key from its
  // own subtree works. Being a temporary, it selects the move assignment and not this operator
  // again.
  if (this != &other) *this = RegistryKey(other);
  return *this;
}

const RegistryValue* RegistryKey::FindValue(std::string_view name) const {
  const std::string folded = Fold(name);
  for (const auto& entry : values_)
    if (entry.folded == folded) return &entry.value;
  return nullptr;
}

// Returns true only when the store changed. A replaced value keeps its place and its first
// spelling: setting "PATH" after "Path" changes the data alone.
bool RegistryKey::SetValue(std::string_view name, RegistryValue value) {
  CheckName(name, false);
  std::string folded = Fold(name);
  for (auto& entry : values_) {
    if (entry.folded == folded) {
      if (entry.value == value) return false;
      entry.value = std::move(value);
      return true;
    }
  }
  values_.push_back({std::string(name), std::move(folded), std::move(value)});
  return true;
}

bool RegistryKey::DeleteValue(std::string_view name) {
  const std::string folded = Fold(name);
  for (auto it = values_.begin(); it != values_.end(); ++it) {
    if (it->folded == folded) {
      values_.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> RegistryKey::ValueNames() const {
  std::vector<std::string> names;
  names.reserve(values_.size());
  for (const auto& entry : values_) names.push_back(entry.name);
  return names;
}

const RegistryKey* RegistryKey::FindSubKey(std::string_view name) const {
  const auto it = subkeys_.find(Fold(name));
  return it == subkeys_.end() ? nullptr : it->second.get();
}

RegistryKey* RegistryKey::FindSubKey(std::string_view name) {
  // as_const selects the const overload; without it this method would call itself without end.
  return const_cast<RegistryKey*>(std::as_const(*this).FindSubKey(name));
}

RegistryKey& RegistryKey::CreateSubKey(std::string_view name) {
  CheckName(name, true);
  // The name must be checked before this line, because the lookup inserts an empty slot for a new
  // name, and other methods use the stored pointers without a null check.
  auto& slot = subkeys_[Fold(name)];
  if (!slot) slot = std::make_unique<RegistryKey>(std::string(name));
  return *slot;
}

bool RegistryKey::DeleteSubKey(std::string_view name) {
  return subkeys_.erase(Fold(name)) > 0;
}

std::vector<std::string> RegistryKey::SubKeyNames() const {
  std::vector<std::string> names;
  names.reserve(subkeys_.size());
  for (const auto& [folded, sub] : subkeys_) names.push_back(sub->Name());
  return names;
}

// Leading, trailing and doubled backslashes are ignored: "\A\\B\" gives A and B. The names are
// views into the caller's path and last only as long as it does.
std::vector<std::string_view> SplitKeyPath(std::string_view path) {
  std::vector<std::string_view> names;
  while (!path.empty()) {
    const size_t slash = path.find('\\');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty()) names.push_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

// An empty path gives this key itself.
const RegistryKey* RegistryKey::FindPath(std::string_view path) const {
  const RegistryKey* key = this;
  for (std::string_view name : SplitKeyPath(path)) {
    key = key->FindSubKey(name);
    if (!key) return nullptr;
  }
  return key;
}

RegistryKey* RegistryKey::FindPath(std::string_view path) {
  return const_cast<RegistryKey*>(std::as_const(*this).FindPath(path));
}

RegistryKey& RegistryKey::CreatePath(std::string_view path) {
  const auto names = SplitKeyPath(path);
  if (names.size() > static_cast<size_t>(kMaxKeyDepth)) {
    throw RegistryException("Registry keys nest at most " + std::to_string(kMaxKeyDepth) +
                            " levels deep: \"" + std::string(path) + "\"");
  }
  // Names are checked in a pass of their own, so that a bad name late in the path does not leave
  // the keys before it created.
  for (std::string_view name : names) CheckName(name, true);
  RegistryKey* key = this;
  for (std::string_view name : names) key = &key->CreateSubKey(name);
  return *key;
}

bool RegistryKey::DeletePath(std::string_view path) {
  auto names = SplitKeyPath(path);
  // An empty path names this key, which cannot delete itself; only its parent holds it.
  if (names.empty()) return false;
  const std::string_view last = names.back();
  names.pop_back();
  RegistryKey* parent = this;
  for (std::string_view name : names) {
    parent = parent->FindSubKey(name);
    if (!parent) return false;
  }
  return parent->DeleteSubKey(last);
}

// The source is taken by value, so its data can be moved out without touching the caller's copy.
// On a clash the source's value wins; values and subkeys found only here stay.
void RegistryKey::MergeFrom(RegistryKey source) {
  for (auto& entry : source.values_) SetValue(entry.name, std::move(entry.value));
  for (auto& [folded, sub] : source.subkeys_) CreateSubKey(sub->Name()).MergeFrom(std::move(*sub));
}

std::string RegistryParseResult::Text() const {
  if (status == RegistryParseStatus::kOk) return "no error";
  return "line " + std::to_string(line) + ": " + description;
}

RegistryParseResult ParseRegistryFile(std::string_view bytes, RegistryKey& document) {
  // The UTF-8 or UTF-16 little-endian byte-order mark sends the bytes through decoding. Unmarked
  // bytes go in as they are, and Run refuses them unless they are UTF-8.
  const bool marked = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE");
  return Parser(marked ? DecodeExternalText(bytes) : std::string(bytes), document).Run();
}

std::string WriteRegistryFile(const RegistryKey& document) {
  std::string out(kHeader);
  out += "\r\n\r\n";
  // The document key only holds the root keys and gets no line of its own. The text carries no
  // byte-order mark, so ParseRegistryFile reads it back as plain UTF-8.
  for (const auto& [folded, root] : document.SubKeys()) WriteKey(*root, root->Name(), out);
  return out;
}

}  // namespace sarnol::platform
