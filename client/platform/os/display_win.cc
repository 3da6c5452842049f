#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include "client/platform/os/display.h"

namespace sarnol::platform {

// Windows can be shown when the process's window station is the visible, interactive one; a
// process of a service, say, runs in one that nobody sees.
bool DisplayCanBeOpened() {
  HWINSTA station = ::GetProcessWindowStation();
  if (!station) return false;
  USEROBJECTFLAGS flags{};
  if (!::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) return false;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

}  // namespace sarnol::platform
