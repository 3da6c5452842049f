/*
 * Resolves the folder's letter case, then asks statvfs; on failure `bytes` keeps its old value.
 */
#include <sys/statvfs.h>

#include "client/platform/os/disk_space.h"
#include "client/platform/os/file_system.h"

namespace sarnol::fs {

bool FreeDiskSpace(std::string_view folder, std::uint64_t& bytes) {
  struct statvfs st {};
  if (::statvfs(NativePath(ResolvePath(folder)).c_str(), &st) != 0) return false;
  // f_bavail counts units of f_frsize, not f_bsize: 1000 of 4096 give 4096000.
  bytes = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  return true;
}

}  // namespace sarnol::fs
