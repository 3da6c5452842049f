// A regular file opened for reading while others may still read and write it, read at given
// offsets. Opening raises FileOpenError, reading InOutError; the file closes with the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/platform/os/unique_fd.h"

namespace sarnol::fs {

class ReadOnlyFile {
 public:
  // Opens a Windows-form path. A missing file, a folder or any other non-regular file, and a file
  // that cannot be opened fail with FileOpenError: "Cannot open file "<path>". <reason>".
  explicit ReadOnlyFile(std::string_view path);
  // Opens the entry itself (OpenEntryForReading): a link as the last component fails to open, and
  // the name is resolved beneath the confined folder while one is active.
  enum class Entry { kItself };
  ReadOnlyFile(std::string_view path, Entry);

  // The size and the last-write time when the file was opened.
  std::uint64_t Size() const noexcept { return size_; }
  std::int64_t MTimeSec() const noexcept { return mtime_sec_; }
  std::int32_t MTimeNsec() const noexcept { return mtime_nsec_; }
  // Whether the user this process runs as owns the file, and how many names the file has.
  bool OwnedByUser() const noexcept { return owned_by_user_; }
  std::uint64_t LinkCount() const noexcept { return links_; }

  // The POSIX path of the file that was opened, every link resolved; empty when the system cannot
  // tell it.
  std::string RealPath() const;

  // Reads up to `size` bytes from `offset`; fewer only at the end of the file. Several threads
  // may read one file at once. Raises InOutError: "Cannot read file "<path>". <reason>".
  std::size_t ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const;

 private:
  std::string path_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::int64_t mtime_sec_ = 0;
  std::int32_t mtime_nsec_ = 0;
  bool owned_by_user_ = false;
  std::uint64_t links_ = 0;

  void Opened();
};

}  // namespace sarnol::fs
