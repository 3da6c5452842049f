#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

#include <cstdlib>

#include "client/platform/os/kill_switch.h"

namespace sarnol::fs {

void KillThisProcess() {
  // The exit status a killed process shows on POSIX (128 + SIGKILL).
  ::TerminateProcess(::GetCurrentProcess(), 137);
  std::_Exit(137);  // TerminateProcess of the process itself does not return
}

}  // namespace sarnol::fs
