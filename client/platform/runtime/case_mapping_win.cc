#include <windows.h>

#include "client/platform/runtime/case_mapping.h"

namespace sarnol {
namespace {

// The C library's towupper folds ASCII alone here; the system's locale mappings fold every cased
// letter. One code point goes in as one or two UTF-16 units, and a mapping that changes the number
// of units (none of the simple ones does) leaves the code point as it is.
char32_t MapCase(char32_t cp, DWORD flags) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return cp;
  wchar_t in[2];
  int units = 1;
  if (cp >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    units = 2;
  } else {
    in[0] = static_cast<wchar_t>(cp);
  }
  wchar_t out[2];
  const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in, units, out, 2, nullptr, nullptr, 0);
  if (n != units) return cp;
  if (units == 1) return out[0];
  if (out[0] < 0xD800 || out[0] > 0xDBFF || out[1] < 0xDC00 || out[1] > 0xDFFF) return cp;
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) +
         (static_cast<char32_t>(out[1]) - 0xDC00);
}

}  // namespace

char32_t SimpleUpperCase(char32_t cp) {
  return MapCase(cp, LCMAP_UPPERCASE);
}

char32_t SimpleLowerCase(char32_t cp) {
  return MapCase(cp, LCMAP_LOWERCASE);
}

}  // namespace sarnol
