#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "client/platform/os/file_info_win.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/last_error.h"
#include "client/platform/os/read_only_file.h"
#include "client/platform/runtime/exceptions.h"

namespace sarnol::fs {
namespace {

HANDLE AsHandle(platform::NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(std::string_view path) : path_(path) {
  const std::wstring name = platform::WidePath(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    platform::SetErrnoFromLastError();
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    errno = EISDIR;  // the system would refuse a folder as denied access
  } else {
    // Shared for reading, writing and deletion, as others may still use the file.
    const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      platform::SetErrnoFromLastError();
    } else {
      fd_.reset(reinterpret_cast<platform::NativeHandle>(file));
      if (::GetFileType(file) != FILE_TYPE_DISK) {
        fd_.reset();
        errno = EINVAL;  // a pipe or a device is no file to read at offsets
      }
    }
  }
  if (!fd_) fs::RaiseFileError<FileOpenError>("Не удалось открыть файл", path_, errno);
  Opened();
}

ReadOnlyFile::ReadOnlyFile(std::string_view path, Entry) : path_(path) {
  fd_ = OpenEntryForReading(path);
  if (!fd_) fs::RaiseFileError<FileOpenError>("Не удалось открыть файл", path_, errno);
  Opened();
}

void ReadOnlyFile::Opened() {
  platform::HandleInfo info;
  if (!platform::QueryHandleInfo(fd_.get(), info)) {
    const int error = errno;
    fd_.reset();
    fs::RaiseFileError<FileOpenError>("Не удалось открыть файл", path_, error);
  }
  size_ = static_cast<std::uint64_t>(info.size);
  mtime_sec_ = info.mtime_sec;
  mtime_nsec_ = info.mtime_nsec;
  // The owner is read with a handle that may read the security descriptor.
  const HANDLE control = ::ReOpenFile(AsHandle(fd_.get()), READ_CONTROL,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (control != INVALID_HANDLE_VALUE) {
    owned_by_user_ = platform::IsOwnedByUser(reinterpret_cast<platform::NativeHandle>(control));
    ::CloseHandle(control);
  }
  links_ = info.links;
}

std::string ReadOnlyFile::RealPath() const {
  return platform::FinalPathOf(fd_.get());
}

std::size_t ReadOnlyFile::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    // The offset travels with each read, so that threads reading at once do not meet.
    OVERLAPPED at{};
    const std::uint64_t position = offset + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(AsHandle(fd_.get()), out + done, chunk, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      platform::SetErrnoFromLastError();
      fs::RaiseFileError<InOutError>("Не удалось прочитать файл", path_, errno);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace sarnol::fs
