// What the Windows implementations of the file concerns share: UTF-8 paths to the system's wide
// ones and back, and what an open handle tells of its file. For *_win.cc files only; failures
// leave errno set as last_error.h maps the system's code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/platform/os/unique_fd.h"

namespace sarnol::platform {

std::wstring WidePath(std::string_view path);  // UTF-8 to UTF-16, every slash a backslash

struct HandleInfo {
  bool is_directory = false;
  // A symbolic link or a junction, when opened as the entry itself; a reparse point of another
  // kind (a cloud file, a deduplicated one) is the file it stands for.
  bool is_link = false;
  bool read_only = false;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int32_t mtime_nsec = 0;
  std::uint32_t volume = 0;  // the serial number of the volume holding it
  std::uint64_t index = 0;   // the file's number on that volume
  std::uint64_t links = 0;
};
bool QueryHandleInfo(NativeHandle handle, HandleInfo& info);
// Whether the entry of the path, not followed, is a symbolic link or a junction.
bool IsLinkEntry(const std::wstring& path);

// Whether the file's owner is the user this process runs as (or the owner its files get); the
// handle needs READ_CONTROL.
bool IsOwnedByUser(NativeHandle handle);

// Whether the file's access list lets anyone but its owner, the user, the system and the
// administrators open it (no list at all lets everyone); the handle needs READ_CONTROL.
bool IsSharedWithOthers(NativeHandle handle);

// The path of the open file with every link resolved, without the "\\?\" prefix; empty when the
// system cannot tell it.
std::string FinalPathOf(NativeHandle handle);

// Windows file times (100 ns since 1601) and the system clock's seconds and nanoseconds.
void FileTimeToUnix(std::uint64_t ticks, std::int64_t& sec, std::int32_t& nsec);
std::uint64_t UnixToFileTime(std::int64_t sec, std::int32_t nsec);

}  // namespace sarnol::platform
