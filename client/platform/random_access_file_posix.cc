/*
 * Opens a file once, notes its size and serves reads at explicit offsets. The constructor sets
 * size_ only for a regular file, and ReadAt refuses to work without it. Since pread leaves the
 * file position alone, no read depends on an earlier one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "client/platform/file_system.h"
#include "client/platform/random_access_file.h"

namespace sarnol::fs {

RandomAccessFile::RandomAccessFile(std::string_view path) noexcept {
  try {
    // O_NONBLOCK: opening a pipe without a writer would otherwise wait for one.
    fd_.reset(::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  } catch (...) {
    // An exception must not leave a noexcept constructor; size_ is still -1, so the object reports
    // itself as not open.
    return;
  }
  struct stat st {};
  if (fd_ && ::fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) size_ = st.st_size;
}

bool RandomAccessFile::ReadAt(std::uint64_t offset, char* out, std::size_t size) const noexcept {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // Offset is checked first so that the subtraction cannot wrap, as offset + size could.
  if (!IsOpen() || offset > kMaxOffset || size > kMaxOffset - offset) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd_.get(), out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace sarnol::fs
