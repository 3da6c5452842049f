// The test hook of the file system, shared by its two implementations: whether an operation is
// made to fail (SetFaultHook in file_system.h).
#pragma once

#include <string_view>

#include "client/platform/os/file_system.h"

namespace sarnol::fs {

// True when the test hook makes this operation fail; errno then holds the injected error.
bool Injected(FsOperation operation, std::string_view path, std::string_view to = {});

}  // namespace sarnol::fs
