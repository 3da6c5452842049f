// The modification times of a scratch folder's files on Windows, through the file's own times: the
// C library's stat and utime keep whole seconds, Windows keeps steps of 100 ns.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "client/platform/os/wide_text.h"
#include "tests/support/scratch_folder.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX 1
#endif
#include <windows.h>

namespace sarnol::testing {
namespace {

// The 100 ns steps between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochSteps = 116444736000000000;

HANDLE OpenForTimes(const std::string& path, DWORD access) {
  return ::CreateFileW(platform::WideFromUtf8(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

std::int64_t ScratchFolder::MTimeNs(const std::string& relative) const {
  const HANDLE file = OpenForTimes(root_ + "\\" + relative, FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return -1;
  FILETIME written{};
  const bool read = ::GetFileTime(file, nullptr, nullptr, &written) != FALSE;
  ::CloseHandle(file);
  if (!read) return -1;
  const std::int64_t steps = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
  return (steps - kEpochSteps) * 100;
}

void ScratchFolder::SetMTimeNs(const std::string& relative, std::int64_t mtime_ns) const {
  const auto steps = static_cast<std::uint64_t>(mtime_ns / 100 + kEpochSteps);
  const FILETIME written{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  const HANDLE file = OpenForTimes(root_ + "\\" + relative, FILE_WRITE_ATTRIBUTES);
  const bool set =
      file != INVALID_HANDLE_VALUE && ::SetFileTime(file, nullptr, nullptr, &written) != FALSE;
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  if (!set) ADD_FAILURE() << "cannot set the time of " << relative;
}

}  // namespace sarnol::testing
