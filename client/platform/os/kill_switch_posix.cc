#include <signal.h>

#include <cstdlib>

#include "client/platform/os/kill_switch.h"

namespace sarnol::fs {

void KillThisProcess() {
  ::raise(SIGKILL);
  std::_Exit(137);  // SIGKILL cannot be caught; this is never reached
}

}  // namespace sarnol::fs
