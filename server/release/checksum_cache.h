// CRC-32 values of the release's files, kept by path together with the size and modification time
// they were computed for; a file whose size or time has changed since is read again. Safe to use
// from many threads at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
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
  // The same for a file whose status the caller has just taken (size and modification time, links
  // followed): a cached value taken for that status is answered without looking at the file again.
  std::uint32_t FileCrc(const std::string& path, const fs::FileStatus& now);

  // How many files have been read for their checksum so far (a cached answer reads none).
  std::uint64_t FilesRead() const;

 private:
  // The cached value for the status, when there is one.
  bool Cached(const std::string& path, const fs::FileStatus& status, std::uint32_t& crc) const;
  // Reads the file and keeps its value when the file stayed as `before` said and has settled.
  std::uint32_t ReadAndKeep(const std::string& path, const fs::FileStatus& before);

  struct Entry {
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int32_t mtime_nsec = 0;
    std::uint32_t crc = 0;
  };

  mutable std::shared_mutex mutex_;  // shared by look-ups, which many threads make at once
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t files_read_ = 0;
};

}  // namespace sarnol
