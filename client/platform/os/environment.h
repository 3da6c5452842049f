// The process's environment variables, as the engine reads them. Any thread, as long as nothing
// changes the environment meanwhile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sarnol::platform {

// The value of an environment variable; none when it is not set (a variable set to the empty text
// has the empty value).
std::optional<std::string> EnvironmentVariable(std::string_view name);

}  // namespace sarnol::platform
