#include "client/kernel/codecs/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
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

// OpenSSL's decoder takes at most this many characters a call (a multiple of four).
constexpr size_t kLibraryPiece = size_t{1} << 30;

// Decodes text that stands at offset `base` of a longer text (for the offset of an error).
std::vector<std::uint8_t> Decode(std::string_view text, size_t base) {
  const auto BadBase64 = [base](size_t offset) {
    throw ConvertError("Invalid base64 text at offset " + std::to_string(base + offset));
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  std::vector<std::uint8_t> out(n / 4 * 3 + 3);
  std::uint8_t* w = out.data();
  std::uint32_t quad[4] = {};
  int have = 0;
  size_t pad_at = n;
  // Line by line: the whole groups at the start of a line go to OpenSSL's EVP_DecodeBlock, which
  // takes alphabet characters only (it reads "=" as "A" and trims blanks at the ends, so neither
  // is handed to it); the rest of the line, a group broken by a blank and anything that is no
  // base64 go one character at a time, which also names the offset of a bad character.
  for (size_t i = 0; i < n && pad_at == n;) {
    const void* line_feed = std::memchr(p + i, '\n', n - i);
    const size_t line_end =
        line_feed ? static_cast<size_t>(static_cast<const unsigned char*>(line_feed) - p) + 1 : n;
    if (have == 0) {
      while (i < line_end && kBase64[p[i]] == kSkip) ++i;
      const void* pad = std::memchr(p + i, '=', line_end - i);
      size_t end = pad ? static_cast<size_t>(static_cast<const unsigned char*>(pad) - p) : line_end;
      while (end > i && kBase64[p[end - 1]] == kSkip) --end;
      size_t whole = (end - i) / 4 * 4;
      while (whole > 0 && kBase64[p[i + whole - 1]] < 64) {
        const size_t piece = std::min(whole, kLibraryPiece);
        if (EVP_DecodeBlock(w, p + i, static_cast<int>(piece)) != static_cast<int>(piece / 4 * 3))
          break;
        w += piece / 4 * 3;
        i += piece;
        whole -= piece;
      }
    }
    for (; i < line_end; ++i) {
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
    for (size_t i = pad_at; i < n; ++i) {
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

}  // namespace

std::vector<std::uint8_t> Base64ToBytes(std::string_view text) {
  return Decode(text, 0);
}

void Base64ToSink(std::string_view text, const Base64Sink& sink, size_t piece_chars) {
  piece_chars = std::max<size_t>(piece_chars / 4 * 4, 4);
  size_t start = 0;
  while (start < text.size()) {
    // A piece ends after a whole number of groups of alphabet characters, so that each decodes on
    // its own; what follows a padding character stays in the piece that holds it.
    size_t end = start;
    size_t groups_chars = 0;
    while (end < text.size()) {
      const bool alphabet = kBase64[static_cast<unsigned char>(text[end])] < 64;
      ++end;
      if (alphabet && ++groups_chars % 4 == 0 && groups_chars >= piece_chars) break;
    }
    const std::vector<std::uint8_t> bytes = Decode(text.substr(start, end - start), start);
    if (!bytes.empty()) sink(bytes.data(), bytes.size());
    start = end;
  }
}

}  // namespace sarnol
