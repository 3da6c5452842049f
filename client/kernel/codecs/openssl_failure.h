// The reason OpenSSL gives for its last failure, for log lines and log details: the text of the
// oldest failure queued on this thread, or `fallback` when none is; the queue is left empty.
#pragma once

#include <string>

namespace sarnol {

std::string OpenSslFailure(const char* fallback);

}  // namespace sarnol
