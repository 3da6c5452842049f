// Which of a set of descriptors can be read without blocking (or have reached their end or an
// error), for the user-interface thread that serves several event sources, and reading them. Any
// thread. On Windows the descriptors are handles: a pipe is readable when it holds data or its
// writer is gone, a file always, and any other object (an event, a process, console input) while
// it is signalled.
#pragma once

#include <cstddef>
#include <vector>

#include "client/platform/os/native_handle.h"

namespace sarnol::platform {

// The descriptors of the set that are readable, waiting at most timeout_ms (0: not at all) for the
// first one; in the order given. Empty on a time-out or a failure. An empty set waits the whole
// time.
std::vector<NativeHandle> ReadableDescriptors(const std::vector<NativeHandle>& fds, int timeout_ms);

// Reads at most `size` bytes of the descriptor into the buffer, once: the count read, 0 at its end,
// or -1 with the system's error code in errno (EINTR when a signal came first).
std::ptrdiff_t ReadDescriptor(NativeHandle fd, void* buffer, std::size_t size);

}  // namespace sarnol::platform
