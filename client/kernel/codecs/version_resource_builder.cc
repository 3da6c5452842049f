/*
 * Serialises a version block as a tree of nested nodes built from the leaves up: each string
 * becomes a node, the string nodes go into a table, and the tables into the root. A child is
 * finished before its parent copies it in, so each length field can be filled from the finished
 * bytes. The Put helpers append little-endian data to a byte string whatever the host's byte
 * order.
 */
#include "client/kernel/codecs/version_resource_builder.h"

#include <cstdio>
#include <string_view>

#include "client/kernel/codecs/file_version_info.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void PutText(std::string& out, std::string_view utf8) {
  for (const char16_t c : Utf8ToUtf16(utf8)) Put16(out, c);
  Put16(out, 0);
}
void Pad4(std::string& out) {
  out.resize((out.size() + 3) & ~std::size_t{3}, '\0');
}

// One node: length, value length (characters for text, bytes otherwise), type, key, value and
// children, each part starting on a 32-bit boundary. Nodes start aligned, so local alignment is
// the block's alignment.
std::string Node(std::string_view key, std::string_view value, std::uint16_t value_length,
                 bool text, const std::vector<std::string>& children = {}) {
  // Six bytes are held for the three 16-bit header fields, because the total length is known only
  // after the children are in.
  std::string out(6, '\0');
  PutText(out, key);
  Pad4(out);
  out += value;
  for (const std::string& child : children) {
    // Padding goes in before a child, not after it, so a node's own length leaves out the gap that
    // follows it.
    Pad4(out);
    out += child;
  }
  // The length field has 16 bits; a larger node would be stored with a truncated length.
  if (out.size() > 0xFFFF) throw Exception("Version resource too large");
  std::string head;
  Put16(head, static_cast<std::uint32_t>(out.size()));
  Put16(head, value_length);
  Put16(head, text ? 1 : 0);
  out.replace(0, 6, head);
  return out;
}

}  // namespace

std::string BuildVersionResource(const VersionResourceSpec& spec) {
  const std::uint32_t ms = static_cast<std::uint32_t>(spec.major) << 16 | spec.minor;
  const std::uint32_t ls = static_cast<std::uint32_t>(spec.build) << 16 | spec.revision;
  std::string fixed;
  constexpr std::uint32_t kStrucVersion = 0x00010000, kFlagsMask = 0x3F, kOsNtWindows32 = 0x40004,
                          kTypeApp = 1;
  for (const std::uint32_t v : {VS_FIXEDFILEINFO::kSignature, kStrucVersion, ms, ls, ms, ls,
                                kFlagsMask, 0u, kOsNtWindows32, kTypeApp, 0u, 0u, 0u}) {
    Put32(fixed, v);
  }

  std::vector<std::string> strings;
  for (const auto& [name, value] : spec.strings) {
    std::string utf16;
    PutText(utf16, value);
    if (utf16.size() / 2 > 0xFFFF) throw Exception("Version resource too large");
    strings.push_back(Node(name, utf16, static_cast<std::uint16_t>(utf16.size() / 2), true));
  }
  // Eight hexadecimal digits and the terminator: language 0x0419 with code page 1200 gives
  // "041904b0". The same pair is stored in binary under Translation.
  char table_name[9];
  std::snprintf(table_name, sizeof table_name, "%.4x%.4x", spec.language, spec.code_page);
  std::string translation;
  Put16(translation, spec.language);
  Put16(translation, spec.code_page);

  return Node("VS_VERSION_INFO", fixed, kFixedFileInfoSize, false,
              {Node("StringFileInfo", {}, 0, true, {Node(table_name, {}, 0, true, strings)}),
               Node("VarFileInfo", {}, 0, true, {Node("Translation", translation, 4, false)})});
}

}  // namespace sarnol
