#include <unistd.h>

#include "client/platform/os/terminal.h"

namespace sarnol::platform {

static_assert(kStandardInput == STDIN_FILENO);
static_assert(kStandardError == STDERR_FILENO);

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace sarnol::platform
