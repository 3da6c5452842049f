// Status codes with their Windows values. The system's header of Windows defines the same names as
// macros of the same values: a file may include both, in either order (after windows.h the macros
// stand for the constants).
#pragma once

#include "client/platform/runtime/exceptions.h"

namespace sarnol {

#ifndef S_OK
inline constexpr HRESULT S_OK = 0;
#endif
#ifndef S_FALSE
inline constexpr HRESULT S_FALSE = 1;
#endif
#ifndef E_ABORT
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
#endif
#ifndef E_FAIL
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
#endif
#ifndef E_NOINTERFACE
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
#endif
#ifndef E_POINTER
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
#endif
#ifndef E_NOTIMPL
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
#endif
#ifndef E_OUTOFMEMORY
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
#endif
#ifndef E_INVALIDARG
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
#endif
#ifndef E_UNEXPECTED
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
#endif
#ifndef CLASS_E_CLASSNOTAVAILABLE
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
#endif
#ifndef CLASS_E_NOAGGREGATION
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
#endif
#ifndef REGDB_E_CLASSNOTREG
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
#endif
// WinHTTP: the server cannot be reached.
inline constexpr HRESULT HRESULT_WINHTTP_CANNOT_CONNECT = static_cast<HRESULT>(0x80072EFDu);

inline constexpr bool Succeeded(HRESULT hr) {
  return hr >= 0;
}
inline constexpr bool Failed(HRESULT hr) {
  return hr < 0;
}

// The HRESULT of an errno value (FACILITY_WIN32 style), for errors raised from POSIX calls.
inline constexpr HRESULT HResultFromErrno(int err) {
  // Zero stays S_OK and a negative value passes through unchanged. A positive one keeps its low 16
  // bits under 0x8007, so 2 becomes 0x80070002, which Failed reports.
  return err <= 0 ? static_cast<HRESULT>(err)
                  : static_cast<HRESULT>((static_cast<unsigned>(err) & 0xFFFFu) | 0x80070000u);
}

}  // namespace sarnol
