#include <locale.h>
#include <wctype.h>

#include "client/platform/runtime/case_mapping.h"

namespace sarnol {
namespace {

// The C.UTF-8 locale of the C library carries the Unicode simple case mappings.
locale_t CaseLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

}  // namespace

char32_t SimpleUpperCase(char32_t cp) {
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), CaseLocale()));
}

char32_t SimpleLowerCase(char32_t cp) {
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), CaseLocale()));
}

}  // namespace sarnol
