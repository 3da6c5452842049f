#include "server/release/checksum_cache.h"

#include <cerrno>
#include <ctime>

#include "client/kernel/codecs/digests.h"
#include "client/platform/runtime/exceptions.h"

namespace sarnol {
namespace {

bool SameVersion(const fs::FileStatus& status, std::int64_t size, std::int64_t sec,
                 std::int32_t nsec) {
  return status.size == size && status.mtime_sec == sec && status.mtime_nsec == nsec;
}

fs::FileStatus StatusOf(const std::string& path) {
  fs::FileStatus status;
  if (!fs::GetFileStatus(path, status) || status.is_directory) {
    throw FileOpenError("Cannot open file \"" + path + "\". " +
                        fs::SysErrorMessage(status.is_directory ? EISDIR : errno));
  }
  return status;
}

// A file written within the last moments may be written again within the same tick of the file
// system's clock, keeping size and time: its checksum is not trusted to the cache until it settles.
constexpr std::int64_t kSettleSeconds = 2;

bool Settled(const fs::FileStatus& status) {
  return std::time(nullptr) - status.mtime_sec >= kSettleSeconds;
}

}  // namespace

std::uint32_t ChecksumCache::FileCrc(const std::string& path, fs::FileStatus* status_out) {
  const fs::FileStatus before = StatusOf(path);
  if (status_out) *status_out = before;
  std::uint32_t crc = 0;
  return Cached(path, before, crc) ? crc : ReadAndKeep(path, before);
}

std::uint32_t ChecksumCache::FileCrc(const std::string& path, const fs::FileStatus& now) {
  std::uint32_t crc = 0;
  return Cached(path, now, crc) ? crc : ReadAndKeep(path, now);
}

bool ChecksumCache::Cached(const std::string& path, const fs::FileStatus& status,
                           std::uint32_t& crc) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(path);
  if (it == entries_.end() ||
      !SameVersion(status, it->second.size, it->second.mtime_sec, it->second.mtime_nsec)) {
    return false;
  }
  crc = it->second.crc;
  return true;
}

std::uint32_t ChecksumCache::ReadAndKeep(const std::string& path, const fs::FileStatus& before) {
  // Read outside the lock: other files' answers must not wait for this one.
  const std::uint32_t crc = FileCrc32(path);
  const fs::FileStatus after = StatusOf(path);
  std::lock_guard lock(mutex_);
  ++files_read_;
  // A file that changed while it was read, or that may still change unseen, keeps no entry: its
  // next request reads it again.
  if (SameVersion(after, before.size, before.mtime_sec, before.mtime_nsec) && Settled(before)) {
    entries_[path] = Entry{before.size, before.mtime_sec, before.mtime_nsec, crc};
  } else {
    entries_.erase(path);
  }
  return crc;
}

std::uint64_t ChecksumCache::FilesRead() const {
  std::shared_lock lock(mutex_);
  return files_read_;
}

}  // namespace sarnol
