// The process's standard input and error, as the console front ends see them.
#pragma once

namespace sarnol::platform {

// The descriptor of the process's standard input.
inline constexpr int kStandardInput = 0;
// The descriptor of the process's standard error.
inline constexpr int kStandardError = 2;

// Whether the descriptor is a terminal, where a person may be answering.
bool IsTerminal(int fd);

}  // namespace sarnol::platform
