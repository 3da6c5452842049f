#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "client/platform/os/file_system.h"
#include "client/platform/os/unique_fd.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/hresult.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol::fs {
namespace {

FaultHook& Hook() {
  static FaultHook hook;
  return hook;
}

// True when the test hook makes this operation fail; errno then holds the injected error.
bool Injected(FsOperation operation, std::string_view path, std::string_view to = {}) {
  const FaultHook& hook = Hook();
  if (!hook) return false;
  const int error = hook(FsCall{operation, path, to});
  if (error == 0) return false;
  errno = error;
  return true;
}

bool IsAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (IsAscii(a) && IsAscii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
  }
  return SameText(a, b);
}

// The name of an entry of `folder` equal to `name` without regard to case; empty when none.
std::string FindEntryIgnoringCase(const std::string& folder, std::string_view name) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    if (SameName(entry_name, name)) return std::string(entry_name);
  }
  return {};
}

bool Exists(const std::string& native) {
  struct stat st {};
  return ::lstat(native.c_str(), &st) == 0;
}

// The POSIX path of `path` with each existing component spelled as on disk (see ResolvePath).
std::string ResolveNative(std::string_view path) {
  std::string native = NativePath(path);
  if (native.empty() || Exists(native)) return native;  // every component matched exactly
  // Most often only the last component is new or spelled otherwise while its folder is written as
  // on disk: then that folder is listed once and no other component is looked at.
  size_t i = 0;
  const size_t last_slash = native.find_last_of('/');
  if (last_slash != std::string::npos && last_slash + 1 < native.size() &&
      (last_slash == 0 || Exists(native.substr(0, last_slash)))) {
    i = last_slash + 1;
  }
  bool respelled = false;  // the whole path is known to be missing until a component is respelled
  while (i < native.size()) {
    if (native[i] == '/') {
      ++i;
      continue;
    }
    size_t end = native.find('/', i);
    if (end == std::string::npos) end = native.size();
    if ((end == native.size() && !respelled) || !Exists(native.substr(0, end))) {
      const std::string folder = i == 0 ? std::string(".") : native.substr(0, i);
      const std::string actual =
          FindEntryIgnoringCase(folder, std::string_view(native).substr(i, end - i));
      if (actual.empty()) break;  // this and every later component are new
      native.replace(i, end - i, actual);
      end = i + actual.size();
      respelled = true;
    }
    i = end;
  }
  return native;
}

void FillStatus(const struct stat& st, FileStatus& status) {
  status.is_directory = S_ISDIR(st.st_mode);
  status.read_only = (st.st_mode & S_IWUSR) == 0;
  status.size = static_cast<std::int64_t>(st.st_size);
  status.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  status.mtime_nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  status.device = static_cast<std::uint64_t>(st.st_dev);
}

// Copies the rest of `in` to `out`: in-kernel copies first, plain reads and writes where the file
// systems do not allow them.
bool CopyContent(int in, int out, std::int64_t size) {
  constexpr size_t kChunk = size_t{1} << 30;
  constexpr size_t kBuffer = size_t{1} << 20;
  enum { kRange, kSendfile, kReadWrite } mode = kRange;
  std::unique_ptr<char[]> buffer;
  std::int64_t copied = 0;
  for (;;) {
    ssize_t n;
    if (mode == kRange) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
      if ((n < 0 && copied == 0 &&
           (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) ||
          (n == 0 && copied < size)) {
        mode = kSendfile;
        continue;
      }
    } else if (mode == kSendfile) {
      n = ::sendfile(out, in, nullptr, kChunk);
      if ((n < 0 && copied == 0 && (errno == EINVAL || errno == ENOSYS)) ||
          (n == 0 && copied < size)) {
        mode = kReadWrite;
        continue;
      }
    } else {
      if (!buffer) buffer.reset(new char[kBuffer]);
      n = ::read(in, buffer.get(), kBuffer);
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out, buffer.get() + done, static_cast<size_t>(n - done));
        if (w == 0) errno = ENOSPC;  // a write that makes no progress would loop forever
        if (w == 0 || (w < 0 && errno != EINTR)) return false;
        if (w > 0) done += w;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    copied += n;
  }
}

bool SyncOpened(std::string_view path, int flags, int (*sync)(int)) {
  if (Injected(FsOperation::kSync, path)) return false;
  UniqueFd fd(::open(ResolveNative(path).c_str(), flags | O_CLOEXEC));
  if (!fd) return false;
  return sync(fd.get()) == 0;
}

[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* ErrorText(const char* result, const char*) {
  return result;
}

}  // namespace

std::string NativePath(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string WindowsPath(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string ResolvePath(std::string_view path) {
  const std::string native = ResolveNative(path);
  // ResolveNative changes component texts only; copy them back between the caller's separators.
  size_t o = 0, r = 0;
  std::string result;
  result.reserve(native.size());
  while (o < path.size() && r < native.size()) {
    if (path[o] == '\\' || path[o] == '/') {
      result += path[o++];
      ++r;
      continue;
    }
    const size_t o_end = std::min(path.find_first_of("\\/", o), path.size());
    const size_t r_end = std::min(native.find('/', r), native.size());
    result.append(native, r, r_end - r);
    o = o_end;
    r = r_end;
  }
  return result;
}

namespace {

// stat() of the path as ResolvePath spells it: one call when the path exists as written, and none
// after the lookup when no component could be respelled.
bool StatResolved(std::string_view path, struct stat& st) {
  const std::string native = NativePath(path);
  if (!native.empty() && ::stat(native.c_str(), &st) == 0) return true;
  const std::string resolved = ResolveNative(path);
  return resolved != native && ::stat(resolved.c_str(), &st) == 0;
}

}  // namespace

bool FileExists(std::string_view path) {
  struct stat st {};
  return StatResolved(path, st) && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  struct stat st {};
  return StatResolved(path, st) && S_ISDIR(st.st_mode);
}

bool GetFileStatus(std::string_view path, FileStatus& status) {
  struct stat st {};
  if (!StatResolved(path, st)) return false;
  FillStatus(st, status);
  return true;
}

namespace {

// Calls `entry(name, st)` for each regular file and subfolder of the folder (links followed);
// `st` is filled only when `need_status` or the listing cannot tell an entry's kind.
template <typename Entry>
bool ForEachFolderEntry(std::string_view folder, bool need_status, Entry entry) {
  UniqueFd fd(::open(ResolveNative(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
  if (!dir) return false;
  fd.release();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) return errno == 0;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (need_status || (e->d_type != DT_REG && e->d_type != DT_DIR)) {
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) != 0) {
        // Gone since it was listed, or a link that leads nowhere: not a file of the folder.
        if (errno == ENOENT || errno == ELOOP) continue;
        return false;
      }
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    }
    entry(name, st);
  }
}

}  // namespace

bool ListFolder(std::string_view folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  return ForEachFolderEntry(folder, true, [&](std::string_view name, const struct stat& st) {
    FolderEntry& e = entries.emplace_back();
    e.name = name;
    e.is_directory = S_ISDIR(st.st_mode);
    e.size = e.is_directory ? 0 : static_cast<std::int64_t>(st.st_size);
    e.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    e.mtime_nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  });
}

bool ListFolderNames(std::string_view folder, std::vector<std::string>& names) {
  names.clear();
  return ForEachFolderEntry(
      folder, false, [&](std::string_view name, const struct stat&) { names.emplace_back(name); });
}

bool ForceDirectories(std::string_view path) {
  std::string p = ResolveNative(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  if (DirectoryExists(p)) return true;
  if (Injected(FsOperation::kCreateFolder, path)) return false;
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      const std::string part = p.substr(0, i);
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
  }
  return DirectoryExists(p);
}

bool RemoveDir(std::string_view path) {
  if (Injected(FsOperation::kRemoveFolder, path)) return false;
  return ::rmdir(ResolveNative(path).c_str()) == 0;
}

bool RenameNoReplace(std::string_view from, std::string_view to) {
  if (Injected(FsOperation::kRename, from, to)) return false;
  const std::string source = ResolveNative(from);
  std::string target = ResolveNative(to);
  struct stat src {
  }, dst{};
  if (::lstat(source.c_str(), &src) != 0) return false;
  if (::lstat(target.c_str(), &dst) == 0) {
    if (target != source) {
      errno = EEXIST;
      return false;
    }
    // The same entry under another spelling: only its letter case changes.
    const std::string given = NativePath(to);
    target = target.substr(0, target.rfind('/') + 1) + given.substr(given.rfind('/') + 1);
    if (target == source) return true;
  }
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL || !S_ISREG(src.st_mode)) return false;
  // A file system without RENAME_NOREPLACE: a hard link also refuses an existing name.
  if (::link(source.c_str(), target.c_str()) != 0) return false;
  if (::unlink(source.c_str()) != 0) {
    const int error = errno;
    ::unlink(target.c_str());
    errno = error;
    return false;
  }
  return true;
}

bool CopyFileKeepingTime(std::string_view from, std::string_view to) {
  if (Injected(FsOperation::kCopy, from, to)) return false;
  const std::string source = ResolveNative(from);
  const std::string target = ResolveNative(to);
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  struct stat src {
  }, dst{};
  if (::fstat(in.get(), &src) != 0) return false;
  if (!S_ISREG(src.st_mode)) {
    errno = S_ISDIR(src.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  if (::stat(target.c_str(), &dst) == 0) {
    if (!S_ISREG(dst.st_mode)) {
      errno = S_ISDIR(dst.st_mode) ? EISDIR : EINVAL;  // only a file is replaced
      return false;
    }
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
      errno = EINVAL;  // copying a file onto itself would empty it
      return false;
    }
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  UniqueFd out(::open(target.c_str(), kFlags, 0600));
  if (!out && errno == EACCES && ::chmod(target.c_str(), (dst.st_mode & 07777) | S_IWUSR) == 0) {
    out.reset(::open(target.c_str(), kFlags, 0600));  // a read-only copy left by an earlier run
  }
  if (!out) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, src.st_mtim};
  bool ok = CopyContent(in.get(), out.get(), static_cast<std::int64_t>(src.st_size)) &&
            ::fchmod(out.get(), src.st_mode & 0777) == 0 && ::futimens(out.get(), times) == 0;
  int error = ok ? 0 : errno;
  if (::close(out.release()) != 0 && ok) {  // a late write error shows at close
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(target.c_str());
    errno = error;
  }
  return ok;
}

bool DeleteFile(std::string_view path) {
  if (Injected(FsOperation::kDelete, path)) return false;
  return ::unlink(ResolveNative(path).c_str()) == 0;
}

bool SetArchiveAttributeOnly(std::string_view path) {
  if (Injected(FsOperation::kSetAttributes, path)) return false;
  const std::string native = ResolveNative(path);
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) return false;
  return ::chmod(native.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool AddExecutePermissionsOf(std::string_view model, std::string_view path) {
  const std::string native = ResolveNative(path);
  struct stat from {};
  struct stat to {};
  if (::stat(ResolveNative(model).c_str(), &from) != 0 || ::stat(native.c_str(), &to) != 0) {
    return false;
  }
  const mode_t wanted = (to.st_mode & 07777) | (from.st_mode & 0111);
  return wanted == (to.st_mode & 07777) || ::chmod(native.c_str(), wanted) == 0;
}

bool IsReadOnly(std::string_view path) {
  FileStatus status;
  return GetFileStatus(path, status) && status.read_only;
}

bool SetModificationTime(std::string_view path, std::int64_t sec, std::int32_t nsec) {
  if (Injected(FsOperation::kSetFileTime, path)) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  return ::utimensat(AT_FDCWD, ResolveNative(path).c_str(), times, 0) == 0;
}

bool SyncFile(std::string_view path) {
  return SyncOpened(path, O_RDONLY, ::fsync);
}
bool SyncFolder(std::string_view path) {
  return SyncOpened(path, O_RDONLY | O_DIRECTORY, ::fsync);
}
bool SyncFileSystem(std::string_view path) {
  return SyncOpened(path, O_RDONLY, ::syncfs);
}

bool StartWritingOut(std::string_view path) {
  UniqueFd fd(::open(ResolveNative(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::Open(std::string_view path) {
  Close();
  if (Injected(FsOperation::kWrite, path)) return false;
  fd_ = ::open(ResolveNative(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  path_ = path;
  return true;
}

bool OutputFile::Write(std::string_view bytes) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (Injected(FsOperation::kWrite, path_)) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool OutputFile::SetSize(std::int64_t size) {
  if (Injected(FsOperation::kWrite, path_)) return false;
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool OutputFile::SetModificationTime(std::int64_t sec, std::int32_t nsec) {
  if (Injected(FsOperation::kSetFileTime, path_)) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  return ::futimens(fd_, times) == 0;
}

bool OutputFile::Close() {
  if (fd_ < 0) return true;
  return ::close(std::exchange(fd_, -1)) == 0;
}

std::string ReadFileBytes(std::string_view path) {
  const std::string native = ResolveNative(path);
  UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw EFOpenError("Cannot open file \"" + std::string(path) + "\". " + SysErrorMessage(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EFOpenError("Cannot read file \"" + std::string(path) + "\". " +
                        SysErrorMessage(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool AppendToFile(std::string_view path, std::string_view bytes) noexcept {
  try {
    if (Injected(FsOperation::kWrite, path)) return false;
    UniqueFd fd(
        ::open(ResolveNative(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return false;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool RenameReplacing(std::string_view from, std::string_view to) {
  if (Injected(FsOperation::kRename, from, to)) return false;
  return ::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

bool CreateUniqueFile(std::string_view prefix, std::string& path) {
  if (Injected(FsOperation::kWrite, prefix)) return false;
  std::string native = NativePath(prefix) + "XXXXXX";
  UniqueFd fd(::mkostemp(native.data(), O_CLOEXEC));
  path = WindowsPath(native);
  return static_cast<bool>(fd);
}

std::string ExecutablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return WindowsPath(std::string_view(buf, static_cast<size_t>(n)));
}

std::string ExecutableFolder() {
  return ParentFolder(ExecutablePath());
}

std::string SysErrorMessage(int error) {
  char buffer[256] = {};
  const char* text = ErrorText(::strerror_r(error, buffer, sizeof buffer), buffer);
  return text ? std::string(text) : "Unknown error " + std::to_string(error);
}

void RaiseLastOSError(std::string_view context) {
  const int error = errno;
  std::string message = SysErrorMessage(error);
  if (!context.empty()) message = std::string(context) + ". " + message;
  throw EOleSysError(std::move(message), HResultFromErrno(error));
}

void SetFaultHook(FaultHook hook) {
  Hook() = std::move(hook);
}

}  // namespace sarnol::fs
