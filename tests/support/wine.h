// Whether the tests run under Wine rather than on Windows itself (or on POSIX): for the few cases
// where Wine's own libraries behave otherwise than Windows', which skip there with the reason.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace sarnol::testing {

inline bool RunningUnderWine() {
#ifdef _WIN32
  // Wine's ntdll exports its version; Windows' has no such function.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace sarnol::testing
