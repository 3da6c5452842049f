// Which of a set of descriptors can be read without blocking (or have reached their end or an
// error), for the user-interface thread that serves several event sources. Any thread.
#pragma once

#include <vector>

namespace sarnol::platform {

// The descriptors of the set that are readable, waiting at most timeout_ms (0: not at all) for the
// first one; in the order given. Empty on a time-out or a failure.
std::vector<int> ReadableDescriptors(const std::vector<int>& fds, int timeout_ms);

}  // namespace sarnol::platform
