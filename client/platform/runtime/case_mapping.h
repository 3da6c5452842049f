// The Unicode simple case mappings of one code point, from the system's own tables: the C library's
// C.UTF-8 locale on POSIX, the invariant locale's mappings on Windows. A code point without a
// mapping maps to itself.
#pragma once

namespace sarnol {

char32_t SimpleUpperCase(char32_t cp);
char32_t SimpleLowerCase(char32_t cp);

}  // namespace sarnol
