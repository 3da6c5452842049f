#include "client/kernel/codecs/base64.h"

#include <array>
#include <string>

#include "client/platform/runtime/exceptions.h"

namespace sarnol {

namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;
constexpr std::uint8_t kSkip = 0xFE;
constexpr std::uint8_t kPad = 0xFD;

constexpr std::array<std::uint8_t, 256> MakeBase64Table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kNotBase64;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  for (char c : {'\r', '\n', ' ', '\t'}) table[static_cast<unsigned char>(c)] = kSkip;
  table['='] = kPad;
  return table;
}

constexpr std::array<std::uint8_t, 256> kBase64 = MakeBase64Table();

// The value of a character at each place of a group, shifted into its bits; kBadGroup marks a
// character that is no alphabet character, so one test covers a whole group.
constexpr std::uint32_t kBadGroup = 1u << 24;
using ShiftedTable = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr ShiftedTable MakeShiftedTable() {
  ShiftedTable table{};
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      const std::uint8_t v = kBase64[static_cast<size_t>(c)];
      table[place][c] = v < 64 ? std::uint32_t{v} << (18 - 6 * place) : kBadGroup;
    }
  }
  return table;
}

constexpr ShiftedTable kShifted = MakeShiftedTable();

[[noreturn]] void BadBase64(size_t offset) {
  throw EConvertError("Invalid base64 text at offset " + std::to_string(offset));
}

}  // namespace

std::vector<std::uint8_t> Base64ToBytes(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::vector<std::uint8_t> out(n / 4 * 3 + 3);
  std::uint8_t* w = out.data();
  size_t i = 0;
  // Whole groups of four alphabet characters without line breaks, four at a time.
  while (i + 4 <= n) {
    const std::uint32_t bits =
        kShifted[0][p[i]] | kShifted[1][p[i + 1]] | kShifted[2][p[i + 2]] | kShifted[3][p[i + 3]];
    if (bits & kBadGroup) break;
    w[0] = static_cast<std::uint8_t>(bits >> 16);
    w[1] = static_cast<std::uint8_t>(bits >> 8);
    w[2] = static_cast<std::uint8_t>(bits);
    w += 3;
    i += 4;
    // Line breaks sit between groups; step over them and stay on the fast path.
    while (i < n && kBase64[p[i]] == kSkip) ++i;
  }
  // The rest one character at a time: blanks inside a group, the last group and its padding.
  std::uint32_t quad[4] = {};
  int have = 0;
  size_t pad_at = n;
  for (; i < n; ++i) {
    const std::uint8_t v = kBase64[p[i]];
    if (v < 64) {
      quad[have++] = v;
      if (have == 4) {
        const std::uint32_t bits = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
        w[0] = static_cast<std::uint8_t>(bits >> 16);
        w[1] = static_cast<std::uint8_t>(bits >> 8);
        w[2] = static_cast<std::uint8_t>(bits);
        w += 3;
        have = 0;
      }
    } else if (v == kPad) {
      pad_at = i;
      break;
    } else if (v != kSkip) {
      BadBase64(i);
    }
  }
  // A last group of two or three characters, with or without its "=" padding.
  if (have == 1) BadBase64(pad_at);
  if (have >= 2) {
    const std::uint32_t bits = quad[0] << 18 | quad[1] << 12 | (have == 3 ? quad[2] << 6 : 0);
    *w++ = static_cast<std::uint8_t>(bits >> 16);
    if (have == 3) *w++ = static_cast<std::uint8_t>(bits >> 8);
  }
  if (pad_at < n) {
    if (have == 0) BadBase64(pad_at);
    // Only the padding that completes the group may follow, and blanks.
    int pads = 0;
    for (i = pad_at; i < n; ++i) {
      const std::uint8_t v = kBase64[p[i]];
      if (v == kPad && pads < 4 - have) {
        ++pads;
      } else if (v != kSkip) {
        BadBase64(i);
      }
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

}  // namespace sarnol
