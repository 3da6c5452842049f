// The system's error codes of Windows carried the way this layer reports failures: as the errno
// value of the same failure, so that the user reads the same texts on every platform. The code
// itself is kept, per thread, for the system's own text of the failure in the log.
#pragma once

namespace sarnol::platform {

// The errno value of a Windows error code: ENOENT for a missing file or folder, EACCES for denied
// access, EBUSY for a file in use, ENOSPC for a full disk, EEXIST, EXDEV, ...; EIO for the rest.
int ErrnoOfWindowsError(unsigned long code) noexcept;

// Sets errno from GetLastError(), keeps the code for LastWindowsErrorText, and returns false (for
// the `return SetErrnoFromLastError();` of a failing function).
bool SetErrnoFromLastError() noexcept;

// The system's own text of the last Windows error that SetErrnoFromLastError mapped to `error` on
// this thread; empty when the last one mapped to another value.
const char* LastWindowsErrorText(int error);

}  // namespace sarnol::platform
