// Status codes with their Windows values.
#pragma once

#include "client/platform/runtime/exceptions.h"

namespace sarnol {

inline constexpr HRESULT S_OK = 0;
// Being 1, this passes Succeeded just as S_OK does, so a caller that must tell the two apart has
// to compare the value itself.
inline constexpr HRESULT S_FALSE = 1;
// The top bit of the literal is set, so the cast to the signed 32-bit HRESULT gives a negative
// number, and that sign is what Failed tests.
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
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
