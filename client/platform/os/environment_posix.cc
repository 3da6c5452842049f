/*
 * Wraps getenv, returning a copy that later environment changes cannot alter.
 */
#include <cstdlib>

#include "client/platform/os/environment.h"

namespace sarnol::platform {

std::optional<std::string> EnvironmentVariable(std::string_view name) {
  // getenv needs a terminated string, which a view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace sarnol::platform
