/*
 * Carries out the engine's file operations with POSIX calls, turning backslash paths into slash
 * paths before each call. Tests, folder creation and appends report failure as false, while
 * reading a whole file raises an error that names the path as the caller wrote it. The
 * executable's own path comes from the system and is handed back in Windows form.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "client/platform/exceptions.h"
#include "client/platform/file_system.h"
#include "client/platform/unique_fd.h"

namespace sarnol::fs {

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

bool FileExists(std::string_view path) {
  struct stat st {};
  // stat follows links, so a link counts as its target and a dangling one as missing.
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  struct stat st {};
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(std::string_view path) {
  std::string p = NativePath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  // Starting at 1 keeps the leading slash of an absolute path from giving an empty part: "/a/b"
  // makes "/a", then "/a/b".
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      const std::string part = p.substr(0, i);
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
  }
  // mkdir also reports EEXIST for a plain file of that name, so this last test decides.
  return DirectoryExists(path);
}

std::string ReadFileBytes(std::string_view path) {
  const std::string native = NativePath(path);
  UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    throw EFOpenError("Cannot open file \"" + std::string(path) + "\". " + std::strerror(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EFOpenError("Cannot read file \"" + std::string(path) + "\". " + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool AppendToFile(std::string_view path, std::string_view bytes) noexcept {
  try {
    UniqueFd fd(::open(NativePath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return false;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // write may take fewer bytes than asked, so the loop goes on with the rest. A failure midway
      // leaves the earlier bytes in the file.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::string ExecutablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no closing NUL, so its result bounds the text.
  return WindowsPath(std::string_view(buf, static_cast<size_t>(n)));
}

std::string ExecutableFolder() {
  std::string p = ExecutablePath();
  const size_t slash = p.rfind('\\');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace sarnol::fs
