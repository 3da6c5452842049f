#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "client/platform/os/disk_space.h"
#include "client/platform/os/file_info_win.h"
#include "client/platform/os/last_error.h"

namespace sarnol::fs {

bool FreeDiskSpace(std::string_view folder, std::uint64_t& bytes) {
  // The bytes free to the caller: what quotas leave of the volume's free space.
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(platform::WidePath(folder).c_str(), &available, nullptr, nullptr)) {
    return platform::SetErrnoFromLastError();
  }
  bytes = available.QuadPart;
  return true;
}

}  // namespace sarnol::fs
