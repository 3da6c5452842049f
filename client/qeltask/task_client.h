// The run of qeltask: reads the task and the password, opens the session, runs the task at once or
// as a job polled by the job manager, saves the data packets, writes the result document to
// standard output and every message to standard error.
#pragma once

#include <string>
#include <vector>

#include "client/qeltask/task_options.h"

namespace sarnol::qeltask {

// The program as a whole once the options are read; gives the exit status.
int RunTaskProgram(const TaskOptions& options);

// Whether a data packet's identifier can name a file of its own in the output folder: a plain
// name of at most 255 bytes, neither "." nor "..", without separators, drive colons or control
// characters. Any other is refused, as the server chose it.
bool IsSafePacketFileName(const std::string& ident);

}  // namespace sarnol::qeltask
