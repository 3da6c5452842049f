/*
 * Answers questions about files from open handles, so that the answer concerns the file opened and
 * not whatever its path names later. One part converts paths and times between the system's forms
 * and the engine's; another reads attributes, identity and the resolved path. The ownership and
 * sharing checks compare the identifiers in a file's security descriptor with those of the process
 * token, which are fetched on first use and kept for the life of the process.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <memory>
#include <string>
#include <vector>

#include "client/platform/os/file_info_win.h"
#include "client/platform/os/last_error.h"
#include "client/platform/os/wide_text.h"

namespace sarnol::platform {
namespace {

constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

HANDLE AsHandle(NativeHandle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

// The token's information of one class, in a buffer of the size it asks for.
std::vector<unsigned char> TokenInformation(TOKEN_INFORMATION_CLASS what) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // Called without a buffer, this fails by design and only reports the size to allocate; a size
  // still 0 means that the token told nothing, and the result is then empty.
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, what, buffer.data(), size, &size)) buffer.clear();
  ::CloseHandle(token);
  return buffer;
}

// The user and the default owner of the process, read once: neither changes while it runs.
const std::vector<unsigned char>& ProcessUser() {
  // Empty when the token could not be read, so callers must test for that before they cast the
  // bytes to the token's structure.
  static const std::vector<unsigned char> user = TokenInformation(TokenUser);
  return user;
}
const std::vector<unsigned char>& ProcessOwner() {
  static const std::vector<unsigned char> owner = TokenInformation(TokenOwner);
  return owner;
}

}  // namespace

std::wstring WidePath(std::string_view path) {
  std::wstring out = WideFromUtf8(path);
  for (wchar_t& c : out)
    if (c == L'/') c = L'\\';
  return out;
}

void FileTimeToUnix(std::uint64_t ticks, std::int64_t& sec, std::int32_t& nsec) {
  // The quotient becomes signed before the subtraction, so times before 1970 come out negative.
  // For 116,444,736,015,000,000 ticks the quotient is 11,644,473,601 and the remainder 5,000,000,
  // which gives 1 second and 500,000,000 nanoseconds.
  sec = static_cast<std::int64_t>(ticks / kTicksPerSecond) - kSecondsFrom1601To1970;
  nsec = static_cast<std::int32_t>((ticks % kTicksPerSecond) * 100);
}

std::uint64_t UnixToFileTime(std::int64_t sec, std::int32_t nsec) {
  // Anything finer than 100 ns is cut off: 150 ns becomes one tick and reads back as 100 ns. `sec`
  // must not lie before 1601, or the sum is negative and wraps.
  return static_cast<std::uint64_t>(sec + kSecondsFrom1601To1970) * kTicksPerSecond +
         static_cast<std::uint64_t>(nsec) / 100;
}

bool QueryHandleInfo(NativeHandle handle, HandleInfo& info) {
  BY_HANDLE_FILE_INFORMATION data{};
  // On failure `info` may be partly filled, so its fields count only after a true result.
  if (!::GetFileInformationByHandle(AsHandle(handle), &data)) return SetErrnoFromLastError();
  info.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_link = false;
  // The attribute says only that some reparse point is there; its tag, which takes a second query,
  // tells links from the other kinds.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(AsHandle(handle), FileAttributeTagInfo, &tag, sizeof tag)) {
      return SetErrnoFromLastError();
    }
    info.is_link =
        tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
  }
  info.read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 5 give 4,294,967,301 bytes.
  info.size = info.is_directory
                  ? 0
                  : static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) |
                                              data.nFileSizeLow);
  FileTimeToUnix((std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                     data.ftLastWriteTime.dwLowDateTime,
                 info.mtime_sec, info.mtime_nsec);
  info.volume = data.dwVolumeSerialNumber;
  info.index = (std::uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow;
  info.links = data.nNumberOfLinks;
  return true;
}

bool IsLinkEntry(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link instead of its target, and
  // FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened at all.
  const HANDLE entry = ::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return true;  // a reparse point that cannot be told is one
  HandleInfo info;
  // A failed query counts as a link too, in line with the failed open above.
  const bool link = !QueryHandleInfo(reinterpret_cast<NativeHandle>(entry), info) || info.is_link;
  ::CloseHandle(entry);
  return link;
}

bool IsOwnedByUser(NativeHandle handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(AsHandle(handle), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // `owner` points into the descriptor, so the descriptor must outlive the comparisons below; the
  // guard frees it on every return.
  std::unique_ptr<void, decltype(&::LocalFree)> release(descriptor, &::LocalFree);
  if (!owner) return false;
  // The user, or the owner the token gives the files it makes (the administrators' group for an
  // elevated administrator).
  const std::vector<unsigned char>& user = ProcessUser();
  if (!user.empty() &&
      ::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) {
    return true;
  }
  const std::vector<unsigned char>& default_owner = ProcessOwner();
  return !default_owner.empty() &&
         ::EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(default_owner.data())->Owner);
}

bool IsSharedWithOthers(NativeHandle handle) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(AsHandle(handle), SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return true;  // what cannot be read is not known to be private
  }
  std::unique_ptr<void, decltype(&::LocalFree)> release(descriptor, &::LocalFree);
  // A missing list grants everyone access, while a list with no entries grants it to nobody: the
  // loop then runs zero times and the result is false.
  if (!dacl) return true;
  const std::vector<unsigned char>& user = ProcessUser();
  const PSID self =
      user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  const auto is_well_known = [](PSID sid, WELL_KNOWN_SID_TYPE type) {
    return ::IsWellKnownSid(sid, type) != FALSE;
  };
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) return true;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // An inherit-only entry is a template for children and grants nothing on this object.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    // SidStart is just the first word of an identifier of variable length stored inside the entry,
    // hence its address is taken.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    if ((owner && ::EqualSid(sid, owner)) || (self && ::EqualSid(sid, self)) ||
        is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid) ||
        is_well_known(sid, WinCreatorOwnerRightsSid)) {
      continue;
    }
    // One entry for anybody else settles it, whatever rights its mask grants.
    return true;
  }
  return false;
}

std::string FinalPathOf(NativeHandle handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(AsHandle(handle), path.data(),
                                                static_cast<DWORD>(path.size()), 0);
    if (n == 0) return {};
    // On success the count leaves out the terminating zero and is below the buffer's size;
    // otherwise it is the size needed with that zero, and the loop asks again.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n);
  }
  std::string out = Utf8FromWide(path);
  // The longer prefix goes first because the shorter one matches it as well. "\\?\UNC\srv\share\a"
  // becomes "\\srv\share\a", and "\\?\C:\a" becomes "C:\a".
  if (out.rfind("\\\\?\\UNC\\", 0) == 0) return "\\\\" + out.substr(8);
  if (out.rfind("\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

}  // namespace sarnol::platform
