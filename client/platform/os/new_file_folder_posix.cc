#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "client/platform/os/file_system.h"
#include "client/platform/os/new_file_folder.h"

namespace sarnol::fs {
namespace {

int OpenFolderAt(int dir, const char* name, int extra_flags) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies the source into a file created under the name, which must not exist in any form.
bool CopyInExclusively(int dir, const std::string& from, const std::string& name) {
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!source || ::fstat(source.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  UniqueFd target(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           st.st_mode & 0777));
  if (!target) return false;
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (!WriteAll(target.get(), buffer, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok) ok = ::futimens(target.get(), times) == 0;
  if (ok) ok = ::close(target.release()) == 0;
  if (!ok) {
    const int error = errno;
    ::unlinkat(dir, name.c_str(), 0);
    errno = error;
  }
  return ok;
}

}  // namespace

bool NewFileFolder::Open(std::string_view path) {
  fd_.reset();
  if (!ForceDirectories(path)) return false;
  const int fd = OpenFolderAt(AT_FDCWD, NativePath(path).c_str(), 0);
  if (fd < 0) return false;
  fd_.reset(fd);
  return true;
}

bool NewFileFolder::OpenSubfolder(const NewFileFolder& parent, std::string_view name) {
  fd_.reset();
  const std::string native(name);
  if (::mkdirat(parent.fd_.get(), native.c_str(), 0777) != 0 && errno != EEXIST) return false;
  const int fd = OpenFolderAt(parent.fd_.get(), native.c_str(), O_NOFOLLOW);
  if (fd < 0) {
    // A link under the name is no folder of this one.
    if (errno == ELOOP) errno = ENOTDIR;
    return false;
  }
  fd_.reset(fd);
  return true;
}

bool NewFileFolder::MoveIn(std::string_view from, std::string_view name) {
  const std::string source = NativePath(from);
  const std::string native(name);
  // The name is an entry of this folder: a link there is taken, never followed.
  if (::renameat2(AT_FDCWD, source.c_str(), fd_.get(), native.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // Another file system, or one without RENAME_NOREPLACE: a copy into a file made exclusively.
  if (errno != EXDEV && errno != EINVAL) return false;
  if (!CopyInExclusively(fd_.get(), source, native)) return false;
  ::unlink(source.c_str());
  return true;
}

}  // namespace sarnol::fs
