// The project's status codes first: windows.h makes their names macros.
#include "client/platform/runtime/hresult.h"
// clang-format off
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ library may have set it
#define NOMINMAX
#endif
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/platform/os/file_info_win.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/file_system_fault.h"
#include "client/platform/os/last_error.h"
#include "client/platform/os/unique_fd.h"
#include "client/platform/os/wide_text.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/system_error_text.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol::fs {
namespace {

using platform::SetErrnoFromLastError;
using platform::WidePath;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool FailWith(int error) {
  errno = error;
  return false;
}

HANDLE AsHandle(platform::NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

platform::NativeHandle FromHandle(HANDLE handle) {
  return reinterpret_cast<platform::NativeHandle>(handle);
}

// Opens a file or folder; an invalid handle with errno set on failure.
UniqueFd OpenFile(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                  DWORD flags, SECURITY_ATTRIBUTES* security = nullptr) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), access, share, security, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) SetErrnoFromLastError();
  return UniqueFd(FromHandle(handle));
}

// The entry itself (a link not followed) or what it leads to, for its attributes.
UniqueFd OpenForQuery(const std::wstring& path, bool follow, DWORD access = FILE_READ_ATTRIBUTES) {
  return OpenFile(path, access, kShareAll, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT));
}

// The attributes of the entry itself; INVALID_FILE_ATTRIBUTES with errno set when it is missing.
DWORD AttributesOf(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) SetErrnoFromLastError();
  return attributes;
}

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// How much of a Windows path is its root: "X:\", "\\server\share\", a leading backslash.
std::size_t RootLength(std::string_view path) {
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    std::size_t i = 2;
    for (int part = 0; part < 2 && i < path.size(); ++part) {
      while (i < path.size() && !IsSeparator(path[i])) ++i;
      if (i < path.size()) ++i;
    }
    return i;
  }
  if (path.size() >= 2 && path[1] == ':') return path.size() > 2 && IsSeparator(path[2]) ? 3 : 2;
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// The path with backslashes only, doubled ones (past a UNC prefix) and trailing ones dropped.
std::string Tidy(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = IsSeparator(path[i]) ? '\\' : path[i];
    if (c == '\\' && i > 1 && !out.empty() && out.back() == '\\') continue;
    out += c;
  }
  while (out.size() > RootLength(out) && out.back() == '\\') out.pop_back();
  return out;
}

// The part of a tidy path below a tidy folder, compared without regard to case as the system
// compares names; false when the path is not below it.
bool Below(const std::string& folder, const std::string& path, std::string& relative) {
  if (folder.empty()) return false;
  const std::size_t skip = folder.back() == '\\' ? folder.size() - 1 : folder.size();
  if (path.size() <= skip + 1 || path[skip] != '\\' ||
      !SameText(std::string_view(path).substr(0, skip), std::string_view(folder).substr(0, skip))) {
    return false;
  }
  relative = path.substr(skip + 1);
  return true;
}

bool SameOrBelow(const std::string& folder, const std::string& path) {
  std::string relative;
  return SameText(folder, path) || Below(folder, path, relative);
}

std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = i;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = end + 1;
  }
  return parts;
}

// Walks from the root (whose path without links is `root_real`) along `relative`: every folder on
// the way that is a symbolic link or a junction must lead to a place beneath the root (never under
// `no_links`), the last component too when `follow_last`. The system resolves ".." by the text
// before any link, so it is taken by the text here too and may not climb above the root. A
// missing component ends the walk: from there on everything is new. Fails with EXDEV for a way
// out, ELOOP for a link under `no_links`.
bool CheckWay(const std::string& root, const std::string& root_real, std::string_view relative,
              bool follow_last, bool no_links) {
  if (no_links) follow_last = false;
  const std::vector<std::string> parts = Components(relative);
  std::vector<std::string> way;
  for (const std::string& part : parts) {
    if (part != "..") {
      way.push_back(part);
    } else if (way.empty()) {
      return FailWith(EXDEV);
    } else {
      way.pop_back();
    }
  }
  std::string current = root;
  for (std::size_t i = 0; i < way.size(); ++i) {
    const bool last = i + 1 == way.size();
    current += "\\" + way[i];
    const std::wstring wide = WidePath(current);
    if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) return true;  // all new
    if ((last && !follow_last) || !platform::IsLinkEntry(wide)) continue;
    if (no_links) return FailWith(ELOOP);
    const UniqueFd target = OpenForQuery(wide, true);
    if (!target) return errno == ENOENT ? FailWith(EXDEV) : false;  // a link that leads nowhere
    const std::string real = platform::FinalPathOf(target.get());
    if (real.empty() || !SameOrBelow(root_real, real)) return FailWith(EXDEV);
    current = real;
  }
  return true;
}

// On-disk spelling of each existing component, as ResolvePath promises.
std::string Respelled(std::string_view path) {
  std::string out(path);
  std::size_t i = RootLength(out);
  while (i < out.size()) {
    if (IsSeparator(out[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < out.size() && !IsSeparator(out[end])) ++end;
    const std::string_view part = std::string_view(out).substr(i, end - i);
    if (part == "." || part == ".." || part.find_first_of("*?") != std::string_view::npos) {
      i = end;
      continue;
    }
    WIN32_FIND_DATAW data{};
    const HANDLE find = ::FindFirstFileW(WidePath(out.substr(0, end)).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) break;  // this and every later component are new
    ::FindClose(find);
    const std::string actual = platform::Utf8FromWide(data.cFileName);
    if (SameText(actual, part)) {  // not the short name the system also matches
      out.replace(i, end - i, actual);
      end = i + actual.size();
    }
    i = end;
  }
  return out;
}

}  // namespace

struct FolderListingCache::Listings {};  // the system ignores letter case itself: nothing to keep

struct ListingCacheAccess {
  static FolderListingCache*& Active() {
    static FolderListingCache* cache = nullptr;
    return cache;
  }
};

struct Confinement {
  static ConfinedFolder*& Active() {
    static ConfinedFolder* folder = nullptr;
    return folder;
  }
  static const std::string& Native(const ConfinedFolder& folder) { return folder.native_; }
  static const std::string& Real(const ConfinedFolder& folder) { return folder.real_; }
  static bool NoLinks(const ConfinedFolder& folder) {
    return folder.links_ == ConfinedFolder::Links::kNone;
  }
};

namespace {

// Where an operation on a path takes place. The system has no calls relative to a folder handle:
// beneath the confined folder the way is checked for links first (the folder itself is held open
// so that it cannot be renamed or replaced meanwhile), and the entry itself is then named by its
// whole path, a link as the last component not followed unless `follow_last` allowed it.
struct Place {
  std::wstring name;
  bool confined = false;
  // The flag that keeps an open from following a link that the check did not pass.
  DWORD nofollow() const { return confined ? FILE_FLAG_OPEN_REPARSE_POINT : 0; }
};

bool Locate(std::string_view path, bool follow_last, Place& place) {
  const std::string native = Tidy(path);
  place.name = WidePath(native);
  place.confined = false;
  const ConfinedFolder* confined = Confinement::Active();
  std::string relative;
  if (!confined || !Below(Confinement::Native(*confined), native, relative)) return true;
  place.confined = true;
  return CheckWay(Confinement::Native(*confined), Confinement::Real(*confined), relative,
                  follow_last, Confinement::NoLinks(*confined));
}

// A security descriptor that lets only the user this process runs as open the file.
struct OwnerOnly {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;

  OwnerOnly() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    wchar_t* sid = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
      ::LocalFree(sid);
      if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                 &descriptor, nullptr)) {
        attributes.lpSecurityDescriptor = descriptor;
      }
    }
    ::CloseHandle(token);
  }
  ~OwnerOnly() {
    if (descriptor) ::LocalFree(descriptor);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // Null, and so the folder's inherited permissions, only when the user cannot be told.
  SECURITY_ATTRIBUTES* get() { return descriptor ? &attributes : nullptr; }
};

bool WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return SetErrnoFromLastError();
    if (written == 0) return FailWith(ENOSPC);  // a write that makes no progress would loop forever
    bytes.remove_prefix(written);
  }
  return true;
}

bool SetLastWriteTime(HANDLE file, std::int64_t sec, std::int32_t nsec) {
  const std::uint64_t ticks = platform::UnixToFileTime(sec, nsec);
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  return ::SetFileTime(file, nullptr, nullptr, &time) || SetErrnoFromLastError();
}

// Runs an operation that removes or replaces the entry of a name; where the entry's read-only
// attribute made the system refuse it, as no POSIX system would, the attribute is lifted and the
// operation tried again, and put back when it still fails. The system's error stays for the caller.
template <typename Operation>
bool WithoutReadOnly(const std::wstring& name, DWORD attributes, Operation operation) {
  if (operation()) return true;
  if (::GetLastError() != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !::SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    return false;
  }
  if (operation()) return true;
  const DWORD error = ::GetLastError();
  ::SetFileAttributesW(name.c_str(), attributes);
  ::SetLastError(error);
  return false;
}

}  // namespace

std::string NativePath(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string WindowsPath(std::string_view path) {
  return NativePath(path);
}

std::string ResolvePath(std::string_view path) {
  return Respelled(path);
}

bool FileExists(std::string_view path) {
  const DWORD attributes = ::GetFileAttributesW(WidePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }
  FileStatus status;
  return GetFileStatus(path, status) && !status.is_directory;
}

bool DirectoryExists(std::string_view path) {
  const DWORD attributes = ::GetFileAttributesW(WidePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  FileStatus status;
  return GetFileStatus(path, status) && status.is_directory;
}

bool GetFileStatus(std::string_view path, FileStatus& status) {
  const std::wstring name = WidePath(path);
  // Reading the access list takes READ_CONTROL, which a file may refuse to all but its owner.
  UniqueFd file = OpenForQuery(name, true, FILE_READ_ATTRIBUTES | READ_CONTROL);
  const bool controlled = static_cast<bool>(file);
  if (!file && errno == EACCES) file = OpenForQuery(name, true);
  platform::HandleInfo info;
  if (!file || !platform::QueryHandleInfo(file.get(), info)) return false;
  status.is_directory = info.is_directory;
  status.read_only = info.read_only;
  status.shared = !controlled || platform::IsSharedWithOthers(file.get());
  status.size = info.size;
  status.mtime_sec = info.mtime_sec;
  status.mtime_nsec = info.mtime_nsec;
  status.device = info.volume;
  return true;
}

bool GetEntryStatus(std::string_view path, EntryStatus& status) {
  status = EntryStatus{};
  Place place;
  // A missing folder on the way, or a file where a folder would be: no such entry.
  if (!Locate(path, false, place)) return errno == ENOENT || errno == ENOTDIR;
  const UniqueFd entry = OpenForQuery(place.name, false, FILE_READ_ATTRIBUTES | READ_CONTROL);
  platform::HandleInfo info;
  if (!entry || !platform::QueryHandleInfo(entry.get(), info)) {
    return errno == ENOENT || errno == ENOTDIR;
  }
  status.exists = true;
  status.is_link = info.is_link;
  status.is_regular = !info.is_directory && !info.is_link;
  status.owned_by_user = platform::IsOwnedByUser(entry.get());
  status.links = info.links;
  status.size = info.size;
  status.mtime_sec = info.mtime_sec;
  status.mtime_nsec = info.mtime_nsec;
  status.volume = info.volume;
  status.index = info.index;
  return true;
}

namespace {

// Calls `entry(name, info)` for each file and subfolder of the folder; a link is followed, and
// one that leads nowhere is left out.
template <typename Entry>
bool ForEachFolderEntry(std::string_view folder, Entry entry) {
  std::wstring pattern = WidePath(Tidy(folder));
  if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
  const std::wstring base = pattern;
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // A folder that exists but is empty has no entries, not even "." (the root of a drive).
    return ::GetLastError() == ERROR_FILE_NOT_FOUND || SetErrnoFromLastError();
  }
  bool ok = true;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    platform::HandleInfo info;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      const UniqueFd target = OpenForQuery(base + std::wstring(name), true);
      if (!target || !platform::QueryHandleInfo(target.get(), info)) continue;
    } else {
      info.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      info.size = info.is_directory
                      ? 0
                      : static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) |
                                                  data.nFileSizeLow);
      platform::FileTimeToUnix((std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                                   data.ftLastWriteTime.dwLowDateTime,
                               info.mtime_sec, info.mtime_nsec);
    }
    entry(platform::Utf8FromWide(name), info);
  } while (::FindNextFileW(find, &data));
  if (::GetLastError() != ERROR_NO_MORE_FILES) ok = SetErrnoFromLastError();
  ::FindClose(find);
  return ok;
}

}  // namespace

bool ListFolder(std::string_view folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  return ForEachFolderEntry(folder, [&](std::string name, const platform::HandleInfo& info) {
    FolderEntry& e = entries.emplace_back();
    e.name = std::move(name);
    e.is_directory = info.is_directory;
    e.size = info.size;
    e.mtime_sec = info.mtime_sec;
    e.mtime_nsec = info.mtime_nsec;
  });
}

bool ListFolderNames(std::string_view folder, std::vector<std::string>& names) {
  names.clear();
  return ForEachFolderEntry(folder, [&](std::string name, const platform::HandleInfo&) {
    names.push_back(std::move(name));
  });
}

bool ForceDirectories(std::string_view path) {
  const std::string p = Tidy(path);
  if (p.empty()) return false;
  if (DirectoryExists(p)) return true;
  if (Injected(FsOperation::kCreateFolder, path)) return false;
  for (std::size_t i = std::max<std::size_t>(RootLength(p), 1); i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '\\') {
      Place place;
      if (!Locate(p.substr(0, i), false, place)) return false;
      if (!::CreateDirectoryW(place.name.c_str(), nullptr) &&
          ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return SetErrnoFromLastError();
      }
    }
  }
  return DirectoryExists(p) || FailWith(ENOTDIR);
}

bool RemoveDir(std::string_view path) {
  if (Injected(FsOperation::kRemoveFolder, path)) return false;
  Place place;
  if (!Locate(path, false, place)) return false;
  return ::RemoveDirectoryW(place.name.c_str()) || SetErrnoFromLastError();
}

bool RenameNoReplace(std::string_view from, std::string_view to) {
  if (Injected(FsOperation::kRename, from, to)) return false;
  Place from_place, to_place;
  if (!Locate(from, false, from_place) || !Locate(to, false, to_place)) return false;
  if (from_place.name == to_place.name)
    return AttributesOf(from_place.name) != INVALID_FILE_ATTRIBUTES;
  // Without MOVEFILE_REPLACE_EXISTING an existing name in any letter case is refused, except the
  // entry itself under another spelling, whose case alone changes; another volume is refused too.
  if (!::MoveFileExW(from_place.name.c_str(), to_place.name.c_str(), 0)) {
    return SetErrnoFromLastError();
  }
  if (!SameText(platform::Utf8FromWide(from_place.name), platform::Utf8FromWide(to_place.name)))
    return true;
  // A change of case alone that a system took for a rename onto itself (as Wine does) is made
  // in two steps through a name of its own.
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW(to_place.name.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return true;
  ::FindClose(find);
  const std::wstring_view wanted =
      std::wstring_view(to_place.name).substr(to_place.name.find_last_of(L'\\') + 1);
  if (wanted == data.cFileName) return true;
  const std::wstring between = to_place.name + L".~case";
  if (!::MoveFileExW(from_place.name.c_str(), between.c_str(), 0)) return SetErrnoFromLastError();
  if (::MoveFileExW(between.c_str(), to_place.name.c_str(), 0)) return true;
  SetErrnoFromLastError();
  const int error = errno;
  ::MoveFileExW(between.c_str(), from_place.name.c_str(), 0);
  return FailWith(error);
}

bool RenameReplacing(std::string_view from, std::string_view to) {
  if (Injected(FsOperation::kRename, from, to)) return false;
  const std::wstring source = WidePath(Tidy(from));
  const std::wstring target = WidePath(Tidy(to));
  return WithoutReadOnly(target, ::GetFileAttributesW(target.c_str()),
                         [&] {
                           return ::MoveFileExW(source.c_str(), target.c_str(),
                                                MOVEFILE_REPLACE_EXISTING) != FALSE;
                         }) ||
         SetErrnoFromLastError();
}

bool ExchangeFiles(std::string_view a, std::string_view b) {
  if (Injected(FsOperation::kRename, a, b)) return false;
  Place a_place, b_place;
  if (!Locate(a, false, a_place) || !Locate(b, false, b_place)) return false;
  if (AttributesOf(a_place.name) == INVALID_FILE_ATTRIBUTES ||
      AttributesOf(b_place.name) == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  // The system swaps no two names in one step: the caller replaces keeping the old file under a
  // second name, or renames in two.
  return FailWith(ENOSYS);
}

namespace {

// Whether another process holds the file in a way that keeps it from losing its name: a running
// program or a library in use, or a file open without sharing its writes (a sharing or lock
// violation). Its second name could then not be removed again either.
bool HeldOpen(const std::wstring& name) {
  const UniqueFd probe = OpenFile(name, FILE_WRITE_DATA, kShareAll, OPEN_EXISTING, 0);
  return !probe && errno == EBUSY;
}

// Removes the second name made for a file whose attributes were `attributes`; a read-only file
// gives up that attribute for the deletion and gets it back.
void RemoveSecondName(const std::wstring& kept, const std::wstring& other, DWORD attributes) {
  if (!WithoutReadOnly(kept, attributes, [&] { return ::DeleteFileW(kept.c_str()) != FALSE; }))
    return;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) ::SetFileAttributesW(other.c_str(), attributes);
}

}  // namespace

bool ReplaceKeepingOld(std::string_view from, std::string_view to, std::string_view kept) {
  if (Injected(FsOperation::kRename, to, kept)) return false;
  Place from_place, to_place, kept_place;
  if (!Locate(from, false, from_place) || !Locate(to, false, to_place) ||
      !Locate(kept, false, kept_place)) {
    return false;
  }
  const DWORD attributes = AttributesOf(to_place.name);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      AttributesOf(from_place.name) == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return FailWith(EISDIR);
  if (HeldOpen(to_place.name)) return FailWith(ETXTBSY);
  // Refuses an existing name, in any letter case; FAT and shares without hard links refuse all.
  if (!::CreateHardLinkW(kept_place.name.c_str(), to_place.name.c_str(), nullptr)) {
    return SetErrnoFromLastError();
  }
  const auto replace = [&] {
    return ::MoveFileExW(from_place.name.c_str(), to_place.name.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
  };
  if (!Injected(FsOperation::kRename, from, to)) {
    if (WithoutReadOnly(to_place.name, attributes, replace)) {
      // A read-only file gave up that attribute to be replaced: the old file has it back.
      if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        ::SetFileAttributesW(kept_place.name.c_str(), attributes);
      return true;
    }
    const DWORD code = ::GetLastError();
    SetErrnoFromLastError();
    // A file in use that the probe above did not tell: a running program, a library.
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) errno = ETXTBSY;
  }
  const int error = errno;
  if (!Injected(FsOperation::kDelete, kept))
    RemoveSecondName(kept_place.name, to_place.name, attributes);
  return FailWith(error);
}

namespace {

bool CopyFile(std::string_view from, std::string_view to, bool to_new) {
  if (Injected(FsOperation::kCopy, from, to)) return false;
  const std::wstring source = WidePath(Tidy(from));
  Place place;
  if (!Locate(to, !to_new, place)) return false;
  const std::wstring& target = place.name;
  const UniqueFd in = OpenForQuery(source, true);
  platform::HandleInfo src;
  if (!in || !platform::QueryHandleInfo(in.get(), src)) return false;
  if (src.is_directory) return FailWith(EISDIR);
  const DWORD existing = ::GetFileAttributesW(target.c_str());
  if (existing != INVALID_FILE_ATTRIBUTES) {
    if (to_new) return FailWith(EEXIST);
    if (place.confined && Confinement::NoLinks(*Confinement::Active()) &&
        platform::IsLinkEntry(target)) {
      return FailWith(ELOOP);
    }
    const UniqueFd out = OpenForQuery(target, true);
    platform::HandleInfo dst;
    if (out && platform::QueryHandleInfo(out.get(), dst)) {
      if (dst.is_directory) return FailWith(EISDIR);  // only a file is replaced
      if (dst.volume == src.volume && dst.index == src.index) {
        return FailWith(EINVAL);  // copying a file onto itself would empty it
      }
    }
  }
  // The system's copy keeps the content, the attributes and the last-write time.
  const DWORD flags = to_new ? COPY_FILE_FAIL_IF_EXISTS : 0;
  BOOL copied = ::CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr, flags);
  if (!copied && !to_new && ::GetLastError() == ERROR_ACCESS_DENIED &&
      existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(target.c_str(), existing & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
    // A read-only copy left by an earlier run.
    copied = ::CopyFileExW(source.c_str(), target.c_str(), nullptr, nullptr, nullptr, flags);
  }
  if (copied) return true;
  SetErrnoFromLastError();
  const int error = errno;
  // A copy begun is removed; a name that someone else took meanwhile is theirs.
  if (error != EEXIST) ::DeleteFileW(target.c_str());
  return FailWith(error);
}

}  // namespace

bool CopyFileKeepingTime(std::string_view from, std::string_view to) {
  return CopyFile(from, to, false);
}

bool CopyFileToNew(std::string_view from, std::string_view to) {
  return CopyFile(from, to, true);
}

bool DeleteFile(std::string_view path) {
  if (Injected(FsOperation::kDelete, path)) return false;
  Place place;
  if (!Locate(path, false, place)) return false;
  const DWORD attributes = AttributesOf(place.name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
      FILE_ATTRIBUTE_DIRECTORY) {
    return FailWith(EISDIR);  // the system would call it denied access
  }
  return WithoutReadOnly(place.name, attributes,
                         [&] { return ::DeleteFileW(place.name.c_str()) != FALSE; }) ||
         SetErrnoFromLastError();
}

bool SetArchiveAttributeOnly(std::string_view path) {
  if (Injected(FsOperation::kSetAttributes, path)) return false;
  Place place;
  if (!Locate(path, false, place)) return false;
  const DWORD attributes = AttributesOf(place.name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // A link has no attributes of its own that matter, and where it leads is no concern of an entry
  // that is about to go.
  if (place.confined && platform::IsLinkEntry(place.name)) return true;
  return ::SetFileAttributesW(place.name.c_str(), FILE_ATTRIBUTE_ARCHIVE) ||
         SetErrnoFromLastError();
}

// Windows runs a file by its name, not by permission bits: both only have to be there.
bool AddExecutePermissionsOf(std::string_view model, std::string_view path) {
  Place place;
  if (!Locate(path, true, place)) return false;
  return AttributesOf(WidePath(Tidy(model))) != INVALID_FILE_ATTRIBUTES &&
         AttributesOf(place.name) != INVALID_FILE_ATTRIBUTES;
}

bool AddRunPermissions(std::string_view path) {
  Place place;
  if (!Locate(path, true, place)) return false;
  return AttributesOf(place.name) != INVALID_FILE_ATTRIBUTES;
}

bool IsReadOnly(std::string_view path) {
  FileStatus status;
  return GetFileStatus(path, status) && status.read_only;
}

bool SetModificationTime(std::string_view path, std::int64_t sec, std::int32_t nsec) {
  if (Injected(FsOperation::kSetFileTime, path)) return false;
  Place place;
  if (!Locate(path, true, place)) return false;
  const UniqueFd file = OpenFile(place.name, FILE_WRITE_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | place.nofollow());
  return file && SetLastWriteTime(AsHandle(file.get()), sec, nsec);
}

bool SyncFile(std::string_view path) {
  if (Injected(FsOperation::kSync, path)) return false;
  const std::wstring name = WidePath(Tidy(path));
  // Flushing needs a handle open for writing, which a read-only file refuses: its attribute is
  // lifted for the moment and put back.
  UniqueFd file = OpenFile(name, GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
  DWORD restore = INVALID_FILE_ATTRIBUTES;
  if (!file && errno == EACCES) {
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        ::SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      restore = attributes;
      file = OpenFile(name, GENERIC_WRITE, kShareAll, OPEN_EXISTING, 0);
    }
  }
  const bool ok = file && (::FlushFileBuffers(AsHandle(file.get())) || SetErrnoFromLastError());
  const int error = errno;
  file.reset();
  if (restore != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(name.c_str(), restore);
  return ok || FailWith(error);
}

bool SyncFolder(std::string_view path) {
  if (Injected(FsOperation::kSync, path)) return false;
  const UniqueFd folder = OpenForQuery(WidePath(Tidy(path)), true);
  platform::HandleInfo info;
  if (!folder || !platform::QueryHandleInfo(folder.get(), info)) return false;
  if (!info.is_directory) return FailWith(ENOTDIR);
  // NTFS writes a folder's entries through its own log as each change is made, and lets no
  // unprivileged user flush a folder handle: a folder that is there is durable.
  return true;
}

bool SyncFileSystem(std::string_view path) {
  if (Injected(FsOperation::kSync, path)) return false;
  wchar_t volume[MAX_PATH + 1] = {};
  if (!::GetVolumePathNameW(WidePath(Tidy(path)).c_str(), volume, MAX_PATH)) {
    return SetErrnoFromLastError();
  }
  std::wstring device = volume;
  if (!device.empty() && device.back() == L'\\') device.pop_back();
  // "\\.\X:" names the volume of a drive letter; flushing it takes an administrator.
  if (device.size() == 2 && device[1] == L':') device = L"\\\\.\\" + device;
  const UniqueFd handle =
      OpenFile(device, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
  return handle && (::FlushFileBuffers(AsHandle(handle.get())) || SetErrnoFromLastError());
}

bool SyncFilesAndFolders(std::span<const std::string> files, std::span<const std::string> folders,
                         std::string& failed) {
  // No unprivileged flush of a whole volume: each file's buffers are flushed.
  for (const std::string& name : files) {
    failed = name;
    if (!SyncFile(name) && errno != ENOENT) return false;
  }
  for (const std::string& name : folders) {
    failed = name;
    if (!SyncFolder(name) && errno != ENOENT) return false;
  }
  failed.clear();
  return true;
}

bool StaysInsideFolder(std::string_view folder, std::string_view path) {
  const std::string root = Tidy(folder);
  std::string relative;
  if (!Below(root, Tidy(path), relative)) return FailWith(EXDEV);
  std::string real;
  const ConfinedFolder* confined = Confinement::Active();
  if (confined && SameText(Confinement::Native(*confined), root)) {
    real = Confinement::Real(*confined);
  } else {
    const UniqueFd opened = OpenForQuery(WidePath(root), true);
    if (!opened) return true;  // no folder: nothing on the way yet
    real = platform::FinalPathOf(opened.get());
    if (real.empty()) real = root;
  }
  return CheckWay(root, real, relative, false, false) || errno == ENOENT || errno == ENOTDIR;
}

ConfinedFolder::ConfinedFolder(std::string_view folder, Links links)
    : native_(Tidy(folder)), links_(links) {
  // Without FILE_SHARE_DELETE: nobody renames or removes the folder while it is held, so that
  // the folder that the checks see stays the one that the names lead to.
  fd_ = OpenFile(WidePath(native_), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                 FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!fd_) return;
  real_ = platform::FinalPathOf(fd_.get());
  if (real_.empty()) real_ = native_;
  outer_ = Confinement::Active();
  Confinement::Active() = this;
}

ConfinedFolder::~ConfinedFolder() {
  if (fd_) Confinement::Active() = outer_;
}

FolderListingCache::FolderListingCache(std::string_view folder)
    : native_(Tidy(folder)),
      listings_(std::make_unique<Listings>()),
      outer_(ListingCacheAccess::Active()) {
  ListingCacheAccess::Active() = this;
}

FolderListingCache::~FolderListingCache() {
  ListingCacheAccess::Active() = outer_;
}

// The lock is a semaphore of one, named after the folder's volume and file number so that every
// spelling of the folder meets it, in the namespace of every session; any user may take it while
// it is free. The system ends it with its last handle, so a holder that dies releases it.
FolderLock::Result FolderLock::TryLock(std::string_view folder) {
  Unlock();
  const UniqueFd opened = OpenForQuery(WidePath(Tidy(folder)), true);
  platform::HandleInfo info;
  if (!opened || !platform::QueryHandleInfo(opened.get(), info)) return Result::kFailed;
  if (!info.is_directory) {
    errno = ENOTDIR;
    return Result::kFailed;
  }
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0], L"Global\\sarnol-folder-%08lx-%016llx",
                static_cast<unsigned long>(info.volume),
                static_cast<unsigned long long>(info.index));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  // Everyone may wait for it and release it (SYNCHRONIZE, SEMAPHORE_MODIFY_STATE, query).
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:(A;;0x100003;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
    security.lpSecurityDescriptor = descriptor;
  }
  // Only the access that everyone has, so that another user's semaphore opens as well.
  const HANDLE semaphore =
      ::CreateSemaphoreExW(&security, 1, 1, name, 0, SYNCHRONIZE | SEMAPHORE_MODIFY_STATE);
  if (descriptor) ::LocalFree(descriptor);
  if (!semaphore) {
    if (::GetLastError() == ERROR_ACCESS_DENIED) return Result::kBusy;  // a holder's, locked down
    SetErrnoFromLastError();
    return Result::kFailed;
  }
  UniqueFd held(FromHandle(semaphore));
  switch (::WaitForSingleObject(semaphore, 0)) {
    case WAIT_OBJECT_0:
      fd_ = std::move(held);
      return Result::kLocked;
    case WAIT_TIMEOUT:
      return Result::kBusy;
    default:
      SetErrnoFromLastError();
      return Result::kFailed;
  }
}

void FolderLock::Unlock() noexcept {
  if (fd_) ::ReleaseSemaphore(AsHandle(fd_.get()), 1, nullptr);
  fd_.reset();
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (platform::IsValidHandle(fd_)) platform::CloseNativeHandle(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (platform::IsValidHandle(fd_)) platform::CloseNativeHandle(fd_);
}

bool OutputFile::Open(std::string_view path) {
  Close();
  if (Injected(FsOperation::kWrite, path)) return false;
  Place place;
  if (!Locate(path, true, place)) return false;
  UniqueFd file = OpenFile(place.name, GENERIC_WRITE, kShareAll, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | place.nofollow());
  if (!file) return false;
  if (!::SetEndOfFile(AsHandle(file.get()))) return SetErrnoFromLastError();
  fd_ = file.release();
  path_ = path;
  return true;
}

bool OutputFile::OpenNew(std::string_view path, Access access) {
  Close();
  if (Injected(FsOperation::kWrite, path)) return false;
  Place place;
  if (!Locate(path, false, place)) return false;
  OwnerOnly owner;
  // CREATE_NEW: an entry of that name, a link included, is never opened or followed.
  UniqueFd file = OpenFile(place.name, GENERIC_WRITE, kShareAll, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                           access == Access::kOwner ? owner.get() : nullptr);
  if (!file) return false;
  fd_ = file.release();
  path_ = path;
  return true;
}

bool OutputFile::Write(std::string_view bytes) {
  if (!IsOpen()) return FailWith(EBADF);
  if (Injected(FsOperation::kWrite, path_)) return false;
  return WriteAll(AsHandle(fd_), bytes);
}

bool OutputFile::SetSize(std::int64_t size) {
  if (Injected(FsOperation::kWrite, path_)) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  return ::SetFileInformationByHandle(AsHandle(fd_), FileEndOfFileInfo, &end, sizeof end) ||
         SetErrnoFromLastError();
}

bool OutputFile::SetModificationTime(std::int64_t sec, std::int32_t nsec) {
  if (Injected(FsOperation::kSetFileTime, path_)) return false;
  return SetLastWriteTime(AsHandle(fd_), sec, nsec);
}

bool OutputFile::Close() {
  if (!IsOpen()) return true;
  return ::CloseHandle(AsHandle(std::exchange(fd_, -1))) || SetErrnoFromLastError();
}

UniqueFd OpenEntryForReading(std::string_view path) {
  Place place;
  if (!Locate(path, false, place)) return UniqueFd();
  UniqueFd file = OpenFile(place.name, GENERIC_READ, kShareAll, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  platform::HandleInfo info;
  if (!file || !platform::QueryHandleInfo(file.get(), info)) return UniqueFd();
  int error = 0;
  if (info.is_link) {
    error = ELOOP;
  } else if (info.is_directory) {
    error = EISDIR;
  } else if (::GetFileType(AsHandle(file.get())) != FILE_TYPE_DISK) {
    error = EINVAL;
  }
  if (error != 0) {
    file.reset();
    errno = error;
  }
  return file;
}

std::string ReadFileBytes(std::string_view path) {
  const UniqueFd file = OpenFile(WidePath(Tidy(path)), GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
  if (!file) RaiseFileError<FileOpenError>("Не удалось открыть файл", path, errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(AsHandle(file.get()), buffer, sizeof buffer, &got, nullptr)) {
      SetErrnoFromLastError();
      RaiseFileError<FileOpenError>("Не удалось прочитать файл", path, errno);
    }
    if (got == 0) break;
    out.append(buffer, got);
  }
  return out;
}

bool AppendToFile(std::string_view path, std::string_view bytes) noexcept {
  try {
    if (Injected(FsOperation::kWrite, path)) return false;
    Place place;
    if (!Locate(path, true, place)) return false;
    const UniqueFd file = OpenFile(place.name, FILE_APPEND_DATA, kShareAll, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | place.nofollow());
    return file && WriteAll(AsHandle(file.get()), bytes);
  } catch (...) {
    return false;
  }
}

bool CreateUniqueFile(std::string_view prefix, std::string& path) {
  if (Injected(FsOperation::kWrite, prefix)) return false;
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  OwnerOnly owner;
  // Names differ in letter case alone only to a case-sensitive system: each try has 36^6 names.
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = NativePath(prefix);
    for (int i = 0; i < 6; ++i) path += kLetters[pick(random)];
    const UniqueFd file =
        OpenFile(WidePath(path), GENERIC_WRITE, kShareAll, CREATE_NEW,
                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, owner.get());
    if (file) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return platform::Utf8FromWide(path);
    }
    path.resize(path.size() * 2);
  }
}

std::string SysErrorMessage(int error) {
  // The system's own text of the Windows code that the error was mapped from, where it was.
  if (const char* text = platform::LastWindowsErrorText(error); *text != '\0') return text;
  char buffer[256] = {};
  if (::strerror_s(buffer, sizeof buffer, error) == 0 && buffer[0] != '\0') return buffer;
  return "Unknown error " + std::to_string(error);
}

}  // namespace sarnol::fs
