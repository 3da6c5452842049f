/*
 * Walks the text once and copies it, putting a code in place of control characters and of bytes
 * that are not valid UTF-8. Utf8Sequence judges what starts at a non-ASCII byte, and its answer
 * decides both the output and how far the walk moves on. A backslash in the input is copied as it
 * is, so the output cannot be turned back into the input with certainty.
 */
#include "client/kernel/base/visible_text.h"

#include <cstdint>

namespace sarnol {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendCode(std::string& out, const char* prefix, unsigned value) {
  out += prefix;
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// The length of the valid UTF-8 sequence at the start of the text, 0 when there is none, and
// its code point.
std::size_t Utf8Sequence(std::string_view text, std::uint32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned lead = byte(0);
  std::size_t length;
  std::uint32_t min;
  // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 only codes past 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    min = 0x80;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    min = 0x800;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    min = 0x10000;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 9B decodes to 0x1B, below 0x800, and would otherwise
  // pass as an escape character in disguise.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string VisibleText(std::string_view text, LineBreaks line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const bool kept = c == '\t' || ((c == '\n' || c == '\r') && line_breaks == LineBreaks::kKept);
      if ((c < 0x20 || c == 0x7F) && !kept) {
        AppendCode(out, "\\x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t length = Utf8Sequence(text.substr(i), code);
    if (length == 0) {
      AppendCode(out, "\\x", c);
      // Only the bad byte is consumed, so a valid character right after it is still kept.
      ++i;
    } else if (code <= 0x9F) {
      AppendCode(out, "\\u00", code);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace sarnol
