#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <string>

#include "client/platform/os/environment.h"
#include "client/platform/os/wide_text.h"

namespace sarnol::platform {

// The wide environment, so that values outside the ANSI code page arrive whole.
std::optional<std::string> EnvironmentVariable(std::string_view name) {
  const std::wstring wide_name = WideFromUtf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return Utf8FromWide(value);
    }
    value.assign(length, L'\0');  // the size that is needed, its terminating zero included
  }
}

}  // namespace sarnol::platform
