// The process's standard input and error and the controlling terminal, as the console front ends
// see them. On Windows the terminal is the console: a descriptor is one when its handle has a
// console mode, and the secret is read from CONIN$ with echo off.
#pragma once

#include <cstddef>
#include <string>

#include "client/platform/os/native_handle.h"

namespace sarnol::platform {

// The descriptor of the process's standard input.
inline constexpr int kStandardInput = 0;
// The descriptor of the process's standard output.
inline constexpr int kStandardOutput = 1;
// The descriptor of the process's standard error.
inline constexpr int kStandardError = 2;

// The handle of the process's standard input, as ReadDescriptor and the waits for readable
// descriptors take it (on Windows the standard input's HANDLE, not the C runtime's descriptor 0);
// kNoNativeHandle when the process has none.
NativeHandle StandardInputHandle();

// Whether the descriptor is a terminal, where a person may be answering.
bool IsTerminal(int fd);

// The outcome of asking the person at the terminal for a secret.
enum class SecretPrompt { kRead, kNoTerminal, kInterrupted, kTooLong };

// Writes the prompt to the controlling terminal and reads one line from it with echo and the
// interrupt key turned off (the terminal's settings are restored before returning): kRead with the
// line (without its end), kNoTerminal when the process has none, kInterrupted for Ctrl+C, the end
// of input or a read error, kTooLong for a line longer than max_length bytes. Standard input and
// output are not touched, so they may carry other data.
SecretPrompt ReadSecretFromTerminal(const std::string& prompt, std::size_t max_length,
                                    std::string& secret);

}  // namespace sarnol::platform
