#include "client/platform/runtime/text_encoding.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "client/platform/runtime/case_mapping.h"
#include "client/platform/runtime/exceptions.h"

namespace sarnol {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at text[i], advancing i; malformed input gives U+FFFD and one byte.
char32_t DecodeUtf8(std::string_view text, size_t& i, bool* ok = nullptr) {
  auto fail = [&]() {
    if (ok) *ok = false;
    ++i;
    return kReplacement;
  };
  const auto c0 = static_cast<unsigned char>(text[i]);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  int len;
  char32_t cp;
  // The lead byte's high bits give the length and its low bits start the value. For E2 82 AC, cp
  // starts as 0x2, becomes 0x82 and then 0x20AC, as each continuation byte adds six bits.
  if ((c0 & 0xE0) == 0xC0) {
    len = 2;
    cp = c0 & 0x1F;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3;
    cp = c0 & 0x0F;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4;
    cp = c0 & 0x07;
  } else {
    return fail();
  }
  // This must come before the loop, which reads up to text[i + len - 1].
  if (i + len > text.size()) return fail();
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return fail();
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point that needs each length, indexed by len; entries 0 and 1 are fillers. It
  // rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes require. The next
  // test also refuses UTF-16 surrogates and values past U+10FFFF.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return fail();
  i += len;
  return cp;
}

// Does not check the range, so cp must already be a valid code point. U+0416 takes the two-byte
// branch: 0xC0 | 0x10 gives D0 and 0x80 | 0x16 gives 96.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Windows-1251 bytes 0x80..0xFF as Unicode code points.
constexpr std::array<char16_t, 128> kCp1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

char32_t FoldUpper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  return SimpleUpperCase(cp);
}
char32_t FoldLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  return SimpleLowerCase(cp);
}

template <typename F>
std::string MapCodePoints(std::string_view text, F f) {
  std::string out;
  out.reserve(text.size());
  // The index has no step of its own: DecodeUtf8 advances it by at least one byte, which ends the
  // loop. The result may differ in length from the input, as a malformed byte grows into the three
  // bytes of U+FFFD.
  for (size_t i = 0; i < text.size();) AppendUtf8(out, f(DecodeUtf8(text, i)));
  return out;
}

bool IsBlankOrControl(unsigned char c) {
  return c <= 0x20;
}

// Writes `value` only on success, so a failed call leaves the caller's variable as it was. The
// order is blanks, sign, then hex prefix, so "-$10" gives -16 while "$-10" fails.
template <typename T>
bool ParseInteger(std::string_view text, T& value, bool hex_forms = true) {
  std::string_view s = text;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (hex_forms && !s.empty() && s.front() == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (hex_forms && s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // Catches blank input as well as a bare sign or prefix, such as "-", "$" or "0x".
  if (s.empty()) return false;
  unsigned long long magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Parsing has to reach the end of the text: "12a" stops at the letter and is refused, as is a
  // magnitude beyond 64 bits.
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  using U = std::make_unsigned_t<T>;
  // The negative range reaches one further than the positive one: for a 32-bit int the limits are
  // 2147483648 and 2147483647. Hex forms obey the same limits, so "$FFFFFFFF" is refused for an
  // int.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(static_cast<U>(std::numeric_limits<T>::max())) + 1
               : static_cast<unsigned long long>(std::numeric_limits<T>::max());
  if (magnitude > limit) return false;
  // Negating in the unsigned type avoids signed overflow for the minimum value, whose magnitude T
  // cannot hold.
  value = negative ? static_cast<T>(0 - static_cast<U>(magnitude)) : static_cast<T>(magnitude);
  return true;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp = DecodeUtf8(text, i);
    // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, whose upper part
    // 0x3D gives D83D and lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A high surrogate is joined only with a low one right after it. Otherwise it becomes U+FFFD
    // alone, and the following unit is handled in the next round.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  bool ok = true;
  for (size_t i = 0; i < bytes.size() && ok;) {
    // Replies are mostly ASCII: runs of it are passed over eight bytes at a time.
    std::uint64_t word;
    // memcpy reads the word without needing alignment, and the mask tests the top bit of each
    // byte, so byte order does not matter. The size check comes first to keep the read inside the
    // text.
    if (i + sizeof word <= bytes.size() &&
        (std::memcpy(&word, bytes.data() + i, sizeof word), (word & 0x8080808080808080ull) == 0)) {
      i += sizeof word;
    } else if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
    } else {
      DecodeUtf8(bytes, i, &ok);
    }
  }
  return ok;
}

std::string Utf8ToCp1251(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = DecodeUtf8(text, i);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
      continue;
    }
    char mapped = '?';
    for (size_t k = 0; k < kCp1251High.size(); ++k) {
      // The table holds U+FFFD at the slot of byte 0x98. Excluding it makes malformed input come
      // out as '?' instead of that byte.
      if (kCp1251High[k] == cp && cp != kReplacement) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out += mapped;
  }
  return out;
}

std::string Cp1251ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    AppendUtf8(out, c < 0x80 ? c : kCp1251High[c - 0x80]);
  }
  return out;
}

// The order of the tests matters: a byte-order mark settles the encoding at once, and Windows-1251
// comes last because its conversion accepts any bytes and could never hand over to another test.
std::string DecodeExternalText(std::string_view bytes) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(bytes.substr(3));
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    std::u16string units;
    // Units are read low byte first, so 16 04 gives U+0416; an odd last byte is dropped. The
    // unsigned casts keep bytes from 0x80 up from being sign-extended into the other half.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return Utf16ToUtf8(units);
  }
  if (IsValidUtf8(bytes)) return std::string(bytes);
  return Cp1251ToUtf8(bytes);
}

std::string UpperCase(std::string_view text) {
  return MapCodePoints(text, FoldUpper);
}
std::string LowerCase(std::string_view text) {
  return MapCodePoints(text, FoldLower);
}

// Works on bytes without decoding: the bytes of multi-byte UTF-8 characters lie outside a-z, so
// they pass unchanged and the length stays the same.
std::string AsciiUpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

std::string AsciiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Folding to upper case also decides the order against punctuation: '_' (0x5F) sorts after "b",
// which is compared as 'B' (0x42).
int CompareText(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // ASCII fast path: most names and masks are plain ASCII.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    char32_t x, y;
    if (ca < 0x80 && cb < 0x80) {
      x = FoldUpper(ca);
      y = FoldUpper(cb);
      ++i;
      ++j;
    } else {
      // Each index advances by its own character's length, so i and j may drift apart when the two
      // texts use different byte counts.
      x = FoldUpper(DecodeUtf8(a, i));
      y = FoldUpper(DecodeUtf8(b, j));
    }
    if (x != y) return x < y ? -1 : 1;
  }
  // All shared characters matched, so the text with something left is the greater: "ab" sorts
  // after "a".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool SameText(std::string_view a, std::string_view b) {
  return CompareText(a, b) == 0;
}

int CompareStr(std::string_view a, std::string_view b) {
  // UTF-8 byte order equals code point order.
  const int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::string Trim(std::string_view text) {
  // The temporary from TrimLeft lives until the full expression ends, and TrimRight returns its
  // own copy, so no view outlives its text.
  return TrimRight(TrimLeft(text));
}

std::string TrimLeft(std::string_view text) {
  size_t b = 0;
  while (b < text.size() && IsBlankOrControl(static_cast<unsigned char>(text[b]))) ++b;
  return std::string(text.substr(b));
}

std::string TrimRight(std::string_view text) {
  size_t e = text.size();
  while (e > 0 && IsBlankOrControl(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(0, e));
}

bool TryStrToInt(std::string_view text, int& value) {
  return ParseInteger(text, value);
}
bool TryStrToInt64(std::string_view text, long long& value) {
  return ParseInteger(text, value);
}

int StrToInt(std::string_view text) {
  int v = 0;
  if (!ParseInteger(text, v))
    throw ConvertError("\"" + std::string(text) + "\" не является целым числом");
  return v;
}

bool TryDecimalToInt(std::string_view text, int& value) {
  return ParseInteger(text, value, false);
}

int DecimalToInt(std::string_view text) {
  int v = 0;
  if (!ParseInteger(text, v, false))
    throw ConvertError("\"" + std::string(text) + "\" не является целым числом");
  return v;
}

long long StrToInt64(std::string_view text) {
  long long v = 0;
  if (!ParseInteger(text, v))
    throw ConvertError("\"" + std::string(text) + "\" не является целым числом");
  return v;
}

}  // namespace sarnol
