// The names that the project and the system's header of Windows both define: the status codes,
// and the message box flags and results. The project's values, taken before windows.h defines its
// macros, are the system's.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "client/kernel/base/user_interface.h"
#include "client/platform/runtime/com.h"
#include "client/platform/runtime/hresult.h"

// Every shared name, once.
// clang-format off
#define CU_SHARED_NAMES(X)                                                                    \
  X(S_OK) X(S_FALSE) X(E_ABORT) X(E_FAIL) X(E_NOINTERFACE) X(E_POINTER) X(E_NOTIMPL)          \
  X(E_OUTOFMEMORY) X(E_INVALIDARG) X(E_UNEXPECTED) X(CLASS_E_CLASSNOTAVAILABLE)               \
  X(CLASS_E_NOAGGREGATION) X(REGDB_E_CLASSNOTREG) X(CO_E_CLASSSTRING) X(TYPE_E_INVDATAREAD)   \
  X(TYPE_E_CANTLOADLIBRARY) X(MB_OK) X(MB_OKCANCEL) X(MB_ABORTRETRYIGNORE) X(MB_YESNOCANCEL)  \
  X(MB_YESNO) X(MB_RETRYCANCEL) X(MB_TYPEMASK) X(MB_ICONERROR) X(MB_ICONQUESTION)             \
  X(MB_ICONWARNING) X(MB_ICONINFORMATION) X(MB_ICONMASK) X(MB_DEFBUTTON1) X(MB_DEFBUTTON2)    \
  X(MB_DEFBUTTON3) X(MB_DEFMASK) X(MB_APPLMODAL) X(MB_TASKMODAL) X(IDOK) X(IDCANCEL)          \
  X(IDABORT) X(IDRETRY) X(IDIGNORE) X(IDYES) X(IDNO)
// clang-format on

namespace {

struct Ours {
  const char* name;
  std::uint32_t value;
};
#define CU_OURS(name) Ours{#name, static_cast<std::uint32_t>(sarnol::name)},
constexpr Ours kOurs[] = {CU_SHARED_NAMES(CU_OURS)};
#undef CU_OURS

}  // namespace

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

namespace {

TEST(WindowsNames, TheProjectsValuesAreTheSystems) {
  // The bits: the system's status macros are of its 32-bit type.
#define CU_SYSTEMS(name) static_cast<std::uint32_t>(name),
  const std::uint32_t systems[] = {CU_SHARED_NAMES(CU_SYSTEMS)};
#undef CU_SYSTEMS
  static_assert(std::size(systems) == std::size(kOurs));
  for (std::size_t i = 0; i < std::size(kOurs); ++i) {
    SCOPED_TRACE(kOurs[i].name);
    EXPECT_EQ(kOurs[i].value, systems[i]);
  }
}

}  // namespace
