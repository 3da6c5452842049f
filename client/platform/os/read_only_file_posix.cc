/*
 * Opens a regular file and reads it at explicit offsets through one descriptor. Both constructors
 * obtain the descriptor and then call Opened, which rejects other file types and records the
 * metadata once. Later reads do not refresh that snapshot, so a file that grows can yield bytes
 * beyond the recorded size.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "client/platform/os/file_system.h"
#include "client/platform/os/read_only_file.h"
#include "client/platform/runtime/exceptions.h"

namespace sarnol::fs {

ReadOnlyFile::ReadOnlyFile(std::string_view path) : path_(path) {
  // Non-blocking, so that a named pipe cannot stall the open; Opened refuses it.
  fd_.reset(
      ::open(NativePath(ResolvePath(path)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd_) fs::RaiseFileError<FileOpenError>("Не удалось открыть файл", path_, errno);
  Opened();
}

ReadOnlyFile::ReadOnlyFile(std::string_view path, Entry) : path_(path) {
  fd_ = OpenEntryForReading(path);
  if (!fd_) fs::RaiseFileError<FileOpenError>("Не удалось открыть файл", path_, errno);
  Opened();
}

void ReadOnlyFile::Opened() {
  struct stat st {};
  int error = 0;
  if (::fstat(fd_.get(), &st) != 0) {
    // Saved at once, because closing the descriptor below may overwrite errno before the error is
    // raised.
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // only a regular file is read
  }
  if (error != 0) {
    fd_.reset();
    fs::RaiseFileError<FileOpenError>("Не удалось открыть файл", path_, error);
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
  mtime_sec_ = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  mtime_nsec_ = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  owned_by_user_ = st.st_uid == ::geteuid();
  links_ = static_cast<std::uint64_t>(st.st_nlink);
  ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::string ReadOnlyFile::RealPath() const {
  const std::string link = "/proc/self/fd/" + std::to_string(fd_.get());
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  // readlink cuts a long target silently, so a result that fills the whole buffer may be
  // incomplete and counts as unknown.
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  return path;
}

std::size_t ReadOnlyFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's file position alone, which lets threads share it. A short read
    // continues where it stopped: with size 100 and 60 bytes received, the next call asks for 40
    // at offset + 60.
    const ssize_t got =
        ::pread(fd_.get(), out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      fs::RaiseFileError<InOutError>("Не удалось прочитать файл", path_, errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace sarnol::fs
