// CRC-32 values of the release's files, kept by path together with the size and modification time
// they were computed for; a file whose size or time has changed since is read again. Safe to use
// from many threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/platform/os/file_system.h"

namespace sarnol {

class ChecksumCache {
 public:
  // The CRC-32 of the file (a Windows-form path) as it is now; `status` is what the file's status
  // was when the value was taken. Raises FileOpenError when the file is missing or unreadable.
  std::uint32_t FileCrc(const std::string& path, fs::FileStatus* status = nullptr);

  // How many files have been read for their checksum so far (a cached answer reads none).
  std::uint64_t FilesRead() const;

 private:
  struct Entry {
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int32_t mtime_nsec = 0;
    std::uint32_t crc = 0;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t files_read_ = 0;
};

}  // namespace sarnol
