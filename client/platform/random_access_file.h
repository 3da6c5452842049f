// A file read by ranges at given offsets, so that a few headers of a large file are read without
// loading it whole. Opening never blocks (a pipe or device is simply not a readable file) and no
// operation raises.
#pragma once

#include <cstdint>
#include <string_view>

#include "client/platform/unique_fd.h"

namespace sarnol::fs {

class RandomAccessFile {
 public:
  // Opens a regular file (a Windows-form path); IsOpen() is false when it is missing, not a
  // regular file, or cannot be read.
  explicit RandomAccessFile(std::string_view path) noexcept;

  bool IsOpen() const noexcept { return size_ >= 0; }
  // The size at opening; 0 when not open.
  std::uint64_t Size() const noexcept { return size_ < 0 ? 0 : static_cast<std::uint64_t>(size_); }
  // Reads exactly size bytes at offset into out; false when the file ends first or reading fails.
  bool ReadAt(std::uint64_t offset, char* out, std::size_t size) const noexcept;

 private:
  UniqueFd fd_;
  std::int64_t size_ = -1;
};

}  // namespace sarnol::fs
