// The process's standard input, as the console front ends see it.
#pragma once

namespace sarnol::platform {

// The descriptor of the process's standard input.
inline constexpr int kStandardInput = 0;

// Whether the descriptor is a terminal, where a person may be answering.
bool IsTerminal(int fd);

}  // namespace sarnol::platform
