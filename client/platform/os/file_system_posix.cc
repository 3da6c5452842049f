#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/platform/os/file_system.h"
#include "client/platform/os/file_system_fault.h"
#include "client/platform/os/unique_fd.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/hresult.h"
#include "client/platform/runtime/system_error_text.h"
#include "client/platform/runtime/text_encoding.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol::fs {
namespace {

bool IsAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (IsAscii(a) && IsAscii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
  }
  return SameText(a, b);
}

// The key under which names equal without regard to case meet.
std::string Folded(std::string_view name) {
  if (!IsAscii(name)) return UpperCase(name);
  std::string out(name);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// The POSIX path with doubled slashes and trailing ones dropped.
std::string Tidy(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The part of a tidy path below a tidy folder; false when the path is not below it.
bool Below(const std::string& folder, const std::string& path, std::string& relative) {
  if (folder.empty()) return false;
  const size_t skip = folder == "/" ? 0 : folder.size();
  if (path.size() <= skip + 1 || path.compare(0, folder.size(), folder) != 0 || path[skip] != '/') {
    return false;
  }
  relative = path.substr(skip + 1);
  return true;
}

// The folder and the last component of a POSIX path ("." for a name without folder).
std::pair<std::string, std::string> SplitLast(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// The listings a FolderListingCache holds: for each folder (by device and inode, so that every
// spelling of it meets one listing), its names by their folded key, in listing order.
// `by_path` finds the listing of a folder by a spelling already seen to name it, without a look-up.
struct FolderListingCache::Listings {
  using Names = std::unordered_map<std::string, std::vector<std::string>>;
  std::map<std::pair<dev_t, ino_t>, Names> folders;
  std::map<std::string, Names*, std::less<>> by_path;
};

struct ListingCacheAccess {
  static FolderListingCache*& Active() {
    static FolderListingCache* cache = nullptr;
    return cache;
  }

  // The listing of a folder that the active cache covers: read now when `read` and not yet read;
  // null when no cache covers the folder or it cannot be read.
  static FolderListingCache::Listings::Names* Of(const std::string& folder, bool read) {
    FolderListingCache* cache = Active();
    if (!cache) return nullptr;
    const std::string tidy = Tidy(folder);
    std::string relative;
    if (tidy != cache->native_ && !Below(cache->native_, tidy, relative)) return nullptr;
    auto& by_path = cache->listings_->by_path;
    if (const auto it = by_path.find(tidy); it != by_path.end()) return it->second;
    struct stat st {};
    if (::stat(tidy.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    auto& folders = cache->listings_->folders;
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    if (const auto it = folders.find(key); it != folders.end()) {
      by_path.emplace(tidy, &it->second);
      return &it->second;
    }
    if (!read) return nullptr;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tidy.c_str()), ::closedir);
    if (!dir) return nullptr;
    FolderListingCache::Listings::Names names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) return nullptr;
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names[Folded(name)].emplace_back(name);
    }
    ++cache->folders_read_;
    FolderListingCache::Listings::Names* listing =
        &folders.emplace(key, std::move(names)).first->second;
    by_path.emplace(tidy, listing);
    return listing;
  }

  // Whether the entry of a tidy path exists as spelt, told by the listing of the nearest folder on
  // its way that is known by this spelling: a component missing there means the path is missing;
  // nothing when the listings cannot tell.
  static std::optional<bool> ExistsAsSpelt(const std::string& tidy) {
    const FolderListingCache* cache = Active();
    if (!cache) return std::nullopt;
    const auto& by_path = cache->listings_->by_path;
    const std::string_view path(tidy);
    size_t end = path.size();  // of the component below the folder looked at
    for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      if (slash < cache->native_.size()) return std::nullopt;  // above the cache's folder
      const std::string_view name = path.substr(slash + 1, end - slash - 1);
      if (name.empty() || name == "." || name == "..") return std::nullopt;
      if (const auto it = by_path.find(path.substr(0, slash)); it != by_path.end()) {
        const auto same = it->second->find(Folded(name));
        if (same == it->second->end() ||
            std::find(same->second.begin(), same->second.end(), name) == same->second.end()) {
          return false;
        }
        if (end == path.size()) return true;
        return std::nullopt;
      }
      end = slash;
    }
    return std::nullopt;
  }

  // Whether a tidy path is the cache's folder, spelt as on disk.
  static bool IsRoot(const std::string& tidy) {
    const FolderListingCache* cache = Active();
    return cache && cache->native_ == tidy;
  }

  // Where a walk along a POSIX path may begin: past the cache's folder, spelt as on disk, when the
  // path is below it as written; 0 otherwise.
  static size_t KnownStart(const std::string& native) {
    const FolderListingCache* cache = Active();
    if (!cache || cache->native_.size() <= 1) return 0;
    const std::string& root = cache->native_;
    if (native.size() <= root.size() + 1 || native.compare(0, root.size(), root) != 0 ||
        native[root.size()] != '/') {
      return 0;
    }
    return root.size() + 1;
  }

  // The spellings known for the entry of a path and for everything below it no longer hold: it
  // went, or another entry took its name.
  static void Unlink(const std::string& tidy) {
    FolderListingCache* cache = Active();
    if (!cache) return;
    auto& by_path = cache->listings_->by_path;
    auto it = by_path.lower_bound(tidy);
    while (it != by_path.end() && it->first.starts_with(tidy) &&
           (it->first.size() == tidy.size() || it->first[tidy.size()] == '/')) {
      it = by_path.erase(it);
    }
  }

  static void Created(const std::string& path) {
    if (!Active()) return;
    const auto [folder, name] = SplitLast(Tidy(path));
    if (auto* names = Of(folder, false)) {
      std::vector<std::string>& same = (*names)[Folded(name)];
      if (std::find(same.begin(), same.end(), name) == same.end()) same.push_back(name);
    }
  }

  static void Removed(const std::string& path) {
    if (!Active()) return;
    const std::string tidy = Tidy(path);
    Unlink(tidy);
    const auto [folder, name] = SplitLast(tidy);
    if (auto* names = Of(folder, false)) {
      const auto it = names->find(Folded(name));
      if (it == names->end()) return;
      std::erase(it->second, name);
      if (it->second.empty()) names->erase(it);
    }
  }

  // A folder that goes, or one that is new and may reuse the inode of one that went.
  static void Forget(const struct stat& st) {
    FolderListingCache* cache = Active();
    if (!cache) return;
    auto& folders = cache->listings_->folders;
    const auto it = folders.find(std::make_pair(st.st_dev, st.st_ino));
    if (it == folders.end()) return;
    std::erase_if(cache->listings_->by_path,
                  [&](const auto& known) { return known.second == &it->second; });
    folders.erase(it);
  }
};

namespace {

// The name of an entry of `folder` equal to `name` without regard to case; empty when none.
std::string FindEntryIgnoringCase(const std::string& folder, std::string_view name) {
  if (const auto* names = ListingCacheAccess::Of(folder, true)) {
    const auto it = names->find(Folded(name));
    if (it == names->end() || it->second.empty()) return {};
    for (const std::string& entry : it->second)
      if (entry == name) return entry;
    return it->second.front();
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view entry_name(entry->d_name);
    if (entry_name == "." || entry_name == "..") continue;
    if (SameName(entry_name, name)) return std::string(entry_name);
  }
  return {};
}

bool Exists(const std::string& native) {
  struct stat st {};
  return ::lstat(native.c_str(), &st) == 0;
}

// The same, from the listing cache where it knows the folder.
bool ExistsAsSpelt(const std::string& native) {
  if (const std::optional<bool> known = ListingCacheAccess::ExistsAsSpelt(Tidy(native))) {
    return *known;
  }
  return Exists(native);
}

// The POSIX path of `path` with each existing component spelled as on disk (see ResolvePath).
std::string ResolveNative(std::string_view path) {
  std::string native = NativePath(path);
  if (native.empty() || ExistsAsSpelt(native)) return native;  // every component matched exactly
  // Most often only the last component is new or spelled otherwise while its folder is written as
  // on disk: then that folder is listed once and no other component is looked at. Below the listing
  // cache's folder, which is spelt as on disk, the walk begins there.
  size_t i = 0;
  const size_t last_slash = native.find_last_of('/');
  if (last_slash != std::string::npos && last_slash + 1 < native.size() &&
      (last_slash == 0 || ExistsAsSpelt(native.substr(0, last_slash)))) {
    i = last_slash + 1;
  } else {
    i = ListingCacheAccess::KnownStart(native);
  }
  bool respelled = false;  // the whole path is known to be missing until a component is respelled
  while (i < native.size()) {
    if (native[i] == '/') {
      ++i;
      continue;
    }
    size_t end = native.find('/', i);
    if (end == std::string::npos) end = native.size();
    if ((end == native.size() && !respelled) || !ExistsAsSpelt(native.substr(0, end))) {
      const std::string folder = i == 0 ? std::string(".") : native.substr(0, i);
      const std::string actual =
          FindEntryIgnoringCase(folder, std::string_view(native).substr(i, end - i));
      if (actual.empty()) break;  // this and every later component are new
      native.replace(i, end - i, actual);
      end = i + actual.size();
      respelled = true;
    }
    i = end;
  }
  return native;
}

void FillStatus(const struct stat& st, FileStatus& status) {
  status.is_directory = S_ISDIR(st.st_mode);
  status.read_only = (st.st_mode & S_IWUSR) == 0;
  status.shared = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
  status.size = static_cast<std::int64_t>(st.st_size);
  status.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  status.mtime_nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  status.device = static_cast<std::uint64_t>(st.st_dev);
}

// Copies the rest of `in` to `out`: in-kernel copies first, plain reads and writes where the file
// systems do not allow them.
bool CopyContent(int in, int out, std::int64_t size) {
  constexpr size_t kChunk = size_t{1} << 30;
  constexpr size_t kBuffer = size_t{1} << 20;
  enum { kRange, kSendfile, kReadWrite } mode = kRange;
  std::unique_ptr<char[]> buffer;
  std::int64_t copied = 0;
  for (;;) {
    ssize_t n;
    if (mode == kRange) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
      if ((n < 0 && copied == 0 &&
           (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) ||
          (n == 0 && copied < size)) {
        mode = kSendfile;
        continue;
      }
    } else if (mode == kSendfile) {
      n = ::sendfile(out, in, nullptr, kChunk);
      if ((n < 0 && copied == 0 && (errno == EINVAL || errno == ENOSYS)) ||
          (n == 0 && copied < size)) {
        mode = kReadWrite;
        continue;
      }
    } else {
      if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
      n = ::read(in, buffer.get(), kBuffer);
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out, buffer.get() + done, static_cast<size_t>(n - done));
        if (w == 0) errno = ENOSPC;  // a write that makes no progress would loop forever
        if (w == 0 || (w < 0 && errno != EINTR)) return false;
        if (w > 0) done += w;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    copied += n;
  }
}

bool SyncOpened(std::string_view path, int flags, int (*sync)(int)) {
  if (Injected(FsOperation::kSync, path)) return false;
  UniqueFd fd(::open(ResolveNative(path).c_str(), flags | O_CLOEXEC));
  if (!fd) return false;
  return sync(fd.get()) == 0;
}

// Resolving beneath a folder. The kernel does it in one call where it can (openat2); otherwise, and
// where a link names a place inside absolutely (which the kernel refuses), the way is walked one
// component at a time without following anything unseen.
constexpr int kMaxLinks = 40;

std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  for (size_t i = 0; i <= path.size();) {
    const size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = end + 1;
  }
  return parts;
}

bool ReadLinkAt(int folder, const std::string& name, std::string& target) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlinkat(folder, name.c_str(), buffer, sizeof buffer);
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= sizeof buffer) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(buffer, static_cast<size_t>(n));
  return true;
}

bool WalkBeneath(int root, const std::string& root_real, std::string_view relative,
                 bool follow_last, bool no_links, UniqueFd& parent, std::string& name) {
  std::vector<UniqueFd> way;  // the folders below the root passed so far, innermost last
  const auto current = [&] { return way.empty() ? root : way.back().get(); };
  std::deque<std::string> todo;
  for (std::string& part : Components(relative)) todo.push_back(std::move(part));
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      if (way.empty()) {
        errno = EXDEV;
        return false;
      }
      way.pop_back();
      continue;
    }
    const bool last = todo.empty();
    struct stat st {};
    if ((!last || follow_last) &&
        ::fstatat(current(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (no_links || ++links > kMaxLinks) {
        errno = ELOOP;
        return false;
      }
      std::string target;
      if (!ReadLinkAt(current(), part, target)) return false;
      if (!target.empty() && target[0] == '/') {
        const std::string tidy = Tidy(target);
        std::string rest;
        if (tidy != root_real && !Below(root_real, tidy, rest)) {
          errno = EXDEV;
          return false;
        }
        way.clear();
        target = rest;
      }
      const std::vector<std::string> parts = Components(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      continue;
    }
    if (last) {
      parent.reset(::fcntl(current(), F_DUPFD_CLOEXEC, 0));
      name = std::move(part);
      return static_cast<bool>(parent);
    }
    UniqueFd next(::openat(current(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return false;
    way.push_back(std::move(next));
  }
  errno = EINVAL;  // the way ends in a folder, not in a name
  return false;
}

// The folder holding the last component of `relative` (opened beneath the root) and that
// component's name. Links on the way are followed while they stay beneath the root, a link as the
// last component too when `follow_last`; with `no_links` none is followed at all. Fails with EXDEV
// when the way leads out, ELOOP for a loop (or any link under `no_links`), ENOENT or ENOTDIR when a
// folder on the way is missing.
bool ResolveBeneath(int root, const std::string& root_real, const std::string& relative,
                    bool follow_last, bool no_links, UniqueFd& parent, std::string& name) {
  if (no_links) follow_last = false;
  const size_t slash = relative.rfind('/');
  const std::string last = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    return WalkBeneath(root, root_real, relative, follow_last, no_links, parent, name);
  }
  UniqueFd folder;
  if (slash == std::string::npos) {
    folder.reset(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!folder) return false;
  } else {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (no_links ? RESOLVE_NO_SYMLINKS : 0);
    const std::string way = relative.substr(0, slash);
    folder.reset(static_cast<int>(::syscall(SYS_openat2, root, way.c_str(), &how, sizeof how)));
    // A missing folder is missing whichever way it is looked for; EXDEV may be a link that names
    // a place inside absolutely, and an old kernel knows no openat2: the walk decides. Where no
    // link may be followed, the kernel's refusal is the answer.
    if (!folder && (errno == ENOENT || errno == ENOTDIR || (no_links && errno != ENOSYS))) {
      return false;
    }
  }
  if (folder) {
    struct stat st {};
    const bool link_last = follow_last &&
                           ::fstatat(folder.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISLNK(st.st_mode);
    if (!link_last) {
      parent = std::move(folder);
      name = last;
      return true;
    }
  }
  return WalkBeneath(root, root_real, relative, follow_last, no_links, parent, name);
}

}  // namespace

struct Confinement {
  static ConfinedFolder*& Active() {
    static ConfinedFolder* folder = nullptr;
    return folder;
  }
  static const std::string& Native(const ConfinedFolder& folder) { return folder.native_; }
  static const std::string& Real(const ConfinedFolder& folder) { return folder.real_; }
  static int Fd(const ConfinedFolder& folder) { return folder.fd_.get(); }
  static bool NoLinks(const ConfinedFolder& folder) {
    return folder.links_ == ConfinedFolder::Links::kNone;
  }
};

namespace {

// Where an operation on a path takes place: the folder descriptor and name for the *at calls.
// Beneath the confined folder the descriptor is of the folder holding the entry, resolved beneath
// it; elsewhere the name is the whole path and the calls resolve it as always.
struct Place {
  UniqueFd folder;
  std::string name;
  int at() const { return folder ? folder.get() : AT_FDCWD; }
  bool confined() const { return static_cast<bool>(folder); }
  // The flags that keep the *at calls from following a link that the resolution did not pass.
  int nofollow_at() const { return confined() ? AT_SYMLINK_NOFOLLOW : 0; }
  int nofollow_open() const { return confined() ? O_NOFOLLOW : 0; }
};

bool Locate(const std::string& native, bool follow_last, Place& place) {
  const ConfinedFolder* confined = Confinement::Active();
  std::string relative;
  if (confined && Below(Confinement::Native(*confined), Tidy(native), relative)) {
    return ResolveBeneath(Confinement::Fd(*confined), Confinement::Real(*confined), relative,
                          follow_last, Confinement::NoLinks(*confined), place.folder, place.name);
  }
  place.folder.reset();
  place.name = native;
  return true;
}

[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* ErrorText(const char* result, const char*) {
  return result;
}

}  // namespace

std::string NativePath(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string WindowsPath(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

std::string ResolvePath(std::string_view path) {
  const std::string native = ResolveNative(path);
  // ResolveNative changes component texts only; copy them back between the caller's separators.
  size_t o = 0, r = 0;
  std::string result;
  result.reserve(native.size());
  while (o < path.size() && r < native.size()) {
    if (path[o] == '\\' || path[o] == '/') {
      result += path[o++];
      ++r;
      continue;
    }
    const size_t o_end = std::min(path.find_first_of("\\/", o), path.size());
    const size_t r_end = std::min(native.find('/', r), native.size());
    result.append(native, r, r_end - r);
    o = o_end;
    r = r_end;
  }
  return result;
}

namespace {

// stat() of the path as ResolvePath spells it: one call when the path exists as written, and none
// after the lookup when no component could be respelled.
bool StatResolved(std::string_view path, struct stat& st) {
  const std::string native = NativePath(path);
  // Where the listing cache tells that the name as spelt is missing, only another spelling is
  // looked at.
  const std::optional<bool> known = ListingCacheAccess::ExistsAsSpelt(Tidy(native));
  if (!native.empty() && known != false && ::stat(native.c_str(), &st) == 0) return true;
  const std::string resolved = ResolveNative(path);
  return resolved != native && ::stat(resolved.c_str(), &st) == 0;
}

}  // namespace

bool FileExists(std::string_view path) {
  struct stat st {};
  return StatResolved(path, st) && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  struct stat st {};
  return StatResolved(path, st) && S_ISDIR(st.st_mode);
}

bool GetFileStatus(std::string_view path, FileStatus& status) {
  struct stat st {};
  if (!StatResolved(path, st)) return false;
  FillStatus(st, status);
  return true;
}

bool GetEntryStatus(std::string_view path, EntryStatus& status) {
  status = EntryStatus{};
  Place place;
  // A missing folder on the way, or a file where a folder would be: no such entry.
  if (!Locate(ResolveNative(path), false, place)) return errno == ENOENT || errno == ENOTDIR;
  struct stat st {};
  if (::fstatat(place.at(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR;
  }
  status.exists = true;
  status.is_link = S_ISLNK(st.st_mode);
  status.is_regular = S_ISREG(st.st_mode);
  status.owned_by_user = st.st_uid == ::geteuid();
  status.links = static_cast<std::uint64_t>(st.st_nlink);
  status.size = static_cast<std::int64_t>(st.st_size);
  status.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  status.mtime_nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  status.volume = static_cast<std::uint64_t>(st.st_dev);
  status.index = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

namespace {

// Calls `entry(name, st)` for each regular file and subfolder of the folder (links followed);
// `st` is filled only when `need_status` or the listing cannot tell an entry's kind.
template <typename Entry>
bool ForEachFolderEntry(std::string_view folder, bool need_status, Entry entry) {
  UniqueFd fd(::open(ResolveNative(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
  if (!dir) return false;
  fd.release();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) return errno == 0;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (need_status || (e->d_type != DT_REG && e->d_type != DT_DIR)) {
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) != 0) {
        // Gone since it was listed, or a link that leads nowhere: not a file of the folder.
        if (errno == ENOENT || errno == ELOOP) continue;
        return false;
      }
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    }
    entry(name, st);
  }
}

}  // namespace

bool ListFolder(std::string_view folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  return ForEachFolderEntry(folder, true, [&](std::string_view name, const struct stat& st) {
    FolderEntry& e = entries.emplace_back();
    e.name = name;
    e.is_directory = S_ISDIR(st.st_mode);
    e.size = e.is_directory ? 0 : static_cast<std::int64_t>(st.st_size);
    e.mtime_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    e.mtime_nsec = static_cast<std::int32_t>(st.st_mtim.tv_nsec);
  });
}

bool ListFolderNames(std::string_view folder, std::vector<std::string>& names) {
  names.clear();
  return ForEachFolderEntry(
      folder, false, [&](std::string_view name, const struct stat&) { names.emplace_back(name); });
}

bool ForceDirectories(std::string_view path) {
  std::string p = ResolveNative(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  if (DirectoryExists(p)) return true;
  if (Injected(FsOperation::kCreateFolder, path)) return false;
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      const std::string part = p.substr(0, i);
      Place place;
      if (!Locate(part, false, place)) return false;
      if (::mkdirat(place.at(), place.name.c_str(), 0777) != 0) {
        if (errno != EEXIST) return false;
        continue;
      }
      struct stat st {};
      if (::fstatat(place.at(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        ListingCacheAccess::Forget(st);
      }
      ListingCacheAccess::Created(part);
    }
  }
  return DirectoryExists(p);
}

bool RemoveDir(std::string_view path) {
  if (Injected(FsOperation::kRemoveFolder, path)) return false;
  const std::string native = ResolveNative(path);
  Place place;
  if (!Locate(native, false, place)) return false;
  struct stat st {};
  const bool known = ::fstatat(place.at(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (::unlinkat(place.at(), place.name.c_str(), AT_REMOVEDIR) != 0) return false;
  if (known) ListingCacheAccess::Forget(st);
  ListingCacheAccess::Removed(native);
  return true;
}

bool RenameNoReplace(std::string_view from, std::string_view to) {
  if (Injected(FsOperation::kRename, from, to)) return false;
  const std::string source = ResolveNative(from);
  std::string target = ResolveNative(to);
  // The source's kind matters only where the file system cannot rename without replacing.
  struct stat src {};
  bool src_known = false;
  if (const std::optional<bool> known = ListingCacheAccess::ExistsAsSpelt(Tidy(source))) {
    if (!*known) {
      errno = ENOENT;
      return false;
    }
  } else if (::lstat(source.c_str(), &src) != 0) {
    return false;
  } else {
    src_known = true;
  }
  if (ExistsAsSpelt(target)) {
    if (target != source) {
      errno = EEXIST;
      return false;
    }
    // The same entry under another spelling: only its letter case changes.
    const std::string given = NativePath(to);
    target = target.substr(0, target.rfind('/') + 1) + given.substr(given.rfind('/') + 1);
    if (target == source) return true;
  }
  // Within one folder, as most renames are, the folder is located once for both names.
  const std::string_view source_folder(source.data(), source.rfind('/') + 1);
  const bool one_folder = target.size() > source_folder.size() &&
                          target.compare(0, source_folder.size(), source_folder) == 0 &&
                          target.find('/', source_folder.size()) == std::string::npos;
  Place from_place, to_place;
  if (!Locate(source, false, from_place)) return false;
  if (one_folder && from_place.confined()) {
    to_place.name = target.substr(source_folder.size());
  } else if (!Locate(target, false, to_place)) {
    return false;
  }
  const int from_at = from_place.at();
  const int to_at = one_folder && from_place.confined() ? from_at : to_place.at();
  const char* from_name = from_place.name.c_str();
  const char* to_name = to_place.name.c_str();
  if (::renameat2(from_at, from_name, to_at, to_name, RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return false;
    if (!src_known && ::lstat(source.c_str(), &src) != 0) return false;
    if (!S_ISREG(src.st_mode)) {
      errno = EINVAL;
      return false;
    }
    // A file system without RENAME_NOREPLACE: a hard link also refuses an existing name.
    if (::linkat(from_at, from_name, to_at, to_name, 0) != 0) return false;
    if (::unlinkat(from_at, from_name, 0) != 0) {
      const int error = errno;
      ::unlinkat(to_at, to_name, 0);
      errno = error;
      return false;
    }
  }
  ListingCacheAccess::Removed(source);
  ListingCacheAccess::Created(target);
  return true;
}

bool ExchangeFiles(std::string_view a, std::string_view b) {
  if (Injected(FsOperation::kRename, a, b)) return false;
  const std::string a_native = ResolveNative(a), b_native = ResolveNative(b);
  Place a_place, b_place;
  if (!Locate(a_native, false, a_place) || !Locate(b_native, false, b_place)) return false;
  if (::renameat2(a_place.at(), a_place.name.c_str(), b_place.at(), b_place.name.c_str(),
                  RENAME_EXCHANGE) != 0) {
    return false;
  }
  // Both names stay, but each now leads to the other's entry.
  ListingCacheAccess::Unlink(Tidy(a_native));
  ListingCacheAccess::Unlink(Tidy(b_native));
  return true;
}

bool ReplaceKeepingOld(std::string_view from, std::string_view to, std::string_view kept) {
  if (Injected(FsOperation::kRename, to, kept)) return false;
  const std::string source = ResolveNative(from);
  const std::string target = ResolveNative(to);
  const std::string second = ResolveNative(kept);
  if (Exists(second)) {
    errno = EEXIST;
    return false;
  }
  Place from_place, to_place, kept_place;
  if (!Locate(source, false, from_place) || !Locate(target, false, to_place) ||
      !Locate(second, false, kept_place)) {
    return false;
  }
  if (::linkat(to_place.at(), to_place.name.c_str(), kept_place.at(), kept_place.name.c_str(), 0) !=
      0) {
    return false;
  }
  if (Injected(FsOperation::kRename, from, to) ||
      ::renameat(from_place.at(), from_place.name.c_str(), to_place.at(), to_place.name.c_str()) !=
          0) {
    const int error = errno;
    if (Injected(FsOperation::kDelete, kept) ||
        ::unlinkat(kept_place.at(), kept_place.name.c_str(), 0) != 0) {
      ListingCacheAccess::Created(second);  // the second name stays
    }
    errno = error;
    return false;
  }
  ListingCacheAccess::Removed(source);
  ListingCacheAccess::Created(second);
  return true;
}

namespace {

bool CopyFile(std::string_view from, std::string_view to, bool to_new) {
  if (Injected(FsOperation::kCopy, from, to)) return false;
  const std::string target = ResolveNative(to);
  if (to_new && ExistsAsSpelt(target)) {
    errno = EEXIST;
    return false;
  }
  Place place;
  if (!Locate(target, !to_new, place)) return false;
  const int at = place.at();
  const char* name = place.name.c_str();
  // The source as spelt first: its exact name wins over any other spelling.
  UniqueFd in(::open(NativePath(from).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in && (errno == ENOENT || errno == ENOTDIR)) {
    in.reset(::open(ResolveNative(from).c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!in) return false;
  struct stat src {
  }, dst{};
  if (::fstat(in.get(), &src) != 0) return false;
  if (!S_ISREG(src.st_mode)) {
    errno = S_ISDIR(src.st_mode) ? EISDIR : EINVAL;
    return false;
  }
  // A new file is created exclusively below: whatever is there refuses it.
  if (!to_new && ::fstatat(at, name, &dst, place.nofollow_at()) == 0) {
    if (!S_ISREG(dst.st_mode)) {
      errno = S_ISDIR(dst.st_mode) ? EISDIR : EINVAL;  // only a file is replaced
      return false;
    }
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
      errno = EINVAL;  // copying a file onto itself would empty it
      return false;
    }
  }
  const int flags = to_new ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                           : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | place.nofollow_open();
  UniqueFd out(::openat(at, name, flags, 0600));
  if (!out && !to_new && errno == EACCES &&
      ::fchmodat(at, name, (dst.st_mode & 07777) | S_IWUSR, place.nofollow_at()) == 0) {
    out.reset(::openat(at, name, flags, 0600));  // a read-only copy left by an earlier run
  }
  if (!out) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, src.st_mtim};
  bool ok = CopyContent(in.get(), out.get(), static_cast<std::int64_t>(src.st_size)) &&
            ::fchmod(out.get(), src.st_mode & 0777) == 0 && ::futimens(out.get(), times) == 0;
  int error = ok ? 0 : errno;
  if (::close(out.release()) != 0 && ok) {  // a late write error shows at close
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlinkat(at, name, 0);
    ListingCacheAccess::Removed(target);
    errno = error;
  } else {
    ListingCacheAccess::Created(target);
  }
  return ok;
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
  const std::string native = ResolveNative(path);
  Place place;
  if (!Locate(native, false, place) || ::unlinkat(place.at(), place.name.c_str(), 0) != 0) {
    return false;
  }
  ListingCacheAccess::Removed(native);
  return true;
}

bool SetArchiveAttributeOnly(std::string_view path) {
  if (Injected(FsOperation::kSetAttributes, path)) return false;
  const std::string native = ResolveNative(path);
  Place place;
  if (!Locate(native, false, place)) return false;
  struct stat st {};
  if (place.confined()) {
    // The entry itself: a link has no attributes of its own, and where it leads is no concern of
    // an entry that is about to go.
    if (::fstatat(place.at(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
  } else if (::stat(native.c_str(), &st) != 0) {
    return false;
  }
  return ::fchmodat(place.at(), place.name.c_str(), (st.st_mode & 07777) | S_IWUSR,
                    place.nofollow_at()) == 0;
}

bool AddExecutePermissionsOf(std::string_view model, std::string_view path) {
  Place place;
  if (!Locate(ResolveNative(path), true, place)) return false;
  struct stat from {};
  struct stat to {};
  if (::stat(ResolveNative(model).c_str(), &from) != 0 ||
      ::fstatat(place.at(), place.name.c_str(), &to, place.nofollow_at()) != 0) {
    return false;
  }
  const mode_t wanted = (to.st_mode & 07777) | (from.st_mode & 0111);
  return wanted == (to.st_mode & 07777) ||
         ::fchmodat(place.at(), place.name.c_str(), wanted, place.nofollow_at()) == 0;
}

namespace {

// The process's umask. /proc tells it without changing it: umask() alone cannot read it without
// setting it for a moment, under the feet of any other thread creating a file.
mode_t ProcessUmask() {
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char text[4096];
  const ssize_t got = status ? ::read(status.get(), text, sizeof text - 1) : -1;
  if (got > 0) {
    text[got] = '\0';
    if (const char* line = std::strstr(text, "\nUmask:")) {
      return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace

bool AddRunPermissions(std::string_view path) {
  Place place;
  if (!Locate(ResolveNative(path), true, place)) return false;
  struct stat st {};
  if (::fstatat(place.at(), place.name.c_str(), &st, place.nofollow_at()) != 0) return false;
  const mode_t mode = st.st_mode & 07777;
  const mode_t wanted = mode | (((mode & 0444) >> 2) & ~ProcessUmask());
  return wanted == mode ||
         ::fchmodat(place.at(), place.name.c_str(), wanted, place.nofollow_at()) == 0;
}

bool IsReadOnly(std::string_view path) {
  FileStatus status;
  return GetFileStatus(path, status) && status.read_only;
}

bool SetModificationTime(std::string_view path, std::int64_t sec, std::int32_t nsec) {
  if (Injected(FsOperation::kSetFileTime, path)) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  Place place;
  if (!Locate(ResolveNative(path), true, place)) return false;
  return ::utimensat(place.at(), place.name.c_str(), times, place.nofollow_at()) == 0;
}

bool SyncFile(std::string_view path) {
  return SyncOpened(path, O_RDONLY, ::fsync);
}
bool SyncFolder(std::string_view path) {
  return SyncOpened(path, O_RDONLY | O_DIRECTORY, ::fsync);
}
bool SyncFileSystem(std::string_view path) {
  return SyncOpened(path, O_RDONLY, ::syncfs);
}

bool SyncFilesAndFolders(std::span<const std::string> files, std::span<const std::string> folders,
                         std::string& failed) {
  // One name of each file system: syncfs writes out and waits for everything of it, data and
  // entries, and reports a write that failed since any name of it was last flushed.
  std::vector<std::pair<dev_t, const std::string*>> file_systems;
  const auto note = [&](const std::string& name, bool folder) {
    failed = name;
    if (Injected(FsOperation::kSync, name)) return false;
    // The name as spelt first: it is looked up without regard to case only when it is not there.
    struct stat st {};
    if (::stat(NativePath(name).c_str(), &st) != 0 &&
        (errno != ENOENT || ::stat(ResolveNative(name).c_str(), &st) != 0)) {
      return errno == ENOENT;
    }
    if (folder && !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    if (std::none_of(file_systems.begin(), file_systems.end(),
                     [&](const auto& known) { return known.first == st.st_dev; })) {
      file_systems.emplace_back(st.st_dev, &name);
    }
    return true;
  };
  for (const std::string& name : files) {
    if (!note(name, false)) return false;
  }
  for (const std::string& name : folders) {
    if (!note(name, true)) return false;
  }
  for (const auto& [device, name] : file_systems) {
    failed = *name;
    UniqueFd fd(::open(ResolveNative(*name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::syncfs(fd.get()) != 0) return false;
  }
  failed.clear();
  return true;
}

bool StaysInsideFolder(std::string_view folder, std::string_view path) {
  const std::string root = ListingCacheAccess::IsRoot(Tidy(NativePath(folder)))
                               ? Tidy(NativePath(folder))
                               : Tidy(ResolveNative(folder));
  std::string relative;
  if (!Below(root, Tidy(ResolveNative(path)), relative)) {
    errno = EXDEV;
    return false;
  }
  int root_fd = -1;
  std::string real;
  UniqueFd opened;
  const ConfinedFolder* confined = Confinement::Active();
  if (confined && Confinement::Native(*confined) == root) {
    root_fd = Confinement::Fd(*confined);
    real = Confinement::Real(*confined);
  } else {
    opened.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return true;  // no folder: nothing on the way yet
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(root.c_str(), nullptr),
                                                         &std::free);
    real = resolved ? std::string(resolved.get()) : root;
    root_fd = opened.get();
  }
  UniqueFd parent;
  std::string name;
  if (ResolveBeneath(root_fd, real, relative, false, false, parent, name)) return true;
  return errno == ENOENT || errno == ENOTDIR;
}

ConfinedFolder::ConfinedFolder(std::string_view folder, Links links)
    : native_(Tidy(ResolveNative(folder))), links_(links) {
  fd_.reset(::open(native_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) return;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native_.c_str(), nullptr),
                                                       &std::free);
  real_ = resolved ? std::string(resolved.get()) : native_;
  outer_ = Confinement::Active();
  Confinement::Active() = this;
}

ConfinedFolder::~ConfinedFolder() {
  if (fd_) Confinement::Active() = outer_;
}

FolderListingCache::FolderListingCache(std::string_view folder)
    : native_(Tidy(ResolveNative(folder))),
      listings_(std::make_unique<Listings>()),
      outer_(ListingCacheAccess::Active()) {
  ListingCacheAccess::Active() = this;
}

FolderListingCache::~FolderListingCache() {
  ListingCacheAccess::Active() = outer_;
}

FolderLock::Result FolderLock::TryLock(std::string_view folder) {
  Unlock();
  UniqueFd fd(::open(ResolveNative(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Result::kFailed;
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EWOULDBLOCK ? Result::kBusy : Result::kFailed;
  fd_ = std::move(fd);
  return Result::kLocked;
}

void FolderLock::Unlock() noexcept {
  fd_.reset();
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::Open(std::string_view path) {
  Close();
  if (Injected(FsOperation::kWrite, path)) return false;
  const std::string native = ResolveNative(path);
  Place place;
  if (!Locate(native, true, place)) return false;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | place.nofollow_open();
  fd_ = ::openat(place.at(), place.name.c_str(), flags, 0666);
  if (fd_ < 0) return false;
  ListingCacheAccess::Created(native);
  path_ = path;
  return true;
}

bool OutputFile::OpenNew(std::string_view path, Access access) {
  Close();
  if (Injected(FsOperation::kWrite, path)) return false;
  const std::string native = ResolveNative(path);
  Place place;
  if (!Locate(native, false, place)) return false;
  // O_EXCL: an entry of that name, a link included, is never opened or followed.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  fd_ = ::openat(place.at(), place.name.c_str(), flags, access == Access::kOwner ? 0600 : 0666);
  if (fd_ < 0) return false;
  ListingCacheAccess::Created(native);
  path_ = path;
  return true;
}

bool OutputFile::Write(std::string_view bytes) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (Injected(FsOperation::kWrite, path_)) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool OutputFile::SetSize(std::int64_t size) {
  if (Injected(FsOperation::kWrite, path_)) return false;
  return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

bool OutputFile::SetModificationTime(std::int64_t sec, std::int32_t nsec) {
  if (Injected(FsOperation::kSetFileTime, path_)) return false;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  return ::futimens(fd_, times) == 0;
}

bool OutputFile::Close() {
  if (fd_ < 0) return true;
  return ::close(std::exchange(fd_, -1)) == 0;
}

UniqueFd OpenEntryForReading(std::string_view path) {
  Place place;
  if (!Locate(ResolveNative(path), false, place)) return UniqueFd();
  // Non-blocking, so that a named pipe cannot stall the open; it is refused just below.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  UniqueFd fd(::openat(place.at(), place.name.c_str(), flags));
  if (!fd) return fd;
  struct stat st {};
  int error = 0;
  if (::fstat(fd.get(), &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (error != 0) {
    fd.reset();
    errno = error;
  }
  return fd;
}

std::string ReadFileBytes(std::string_view path) {
  const std::string native = ResolveNative(path);
  UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) RaiseFileError<FileOpenError>("Не удалось открыть файл", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      RaiseFileError<FileOpenError>("Не удалось прочитать файл", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool AppendToFile(std::string_view path, std::string_view bytes) noexcept {
  try {
    if (Injected(FsOperation::kWrite, path)) return false;
    const std::string native = ResolveNative(path);
    Place place;
    if (!Locate(native, true, place)) return false;
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | place.nofollow_open();
    UniqueFd fd(::openat(place.at(), place.name.c_str(), flags, 0666));
    if (!fd) return false;
    ListingCacheAccess::Created(native);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool RenameReplacing(std::string_view from, std::string_view to) {
  if (Injected(FsOperation::kRename, from, to)) return false;
  const std::string source = NativePath(from), target = NativePath(to);
  if (::rename(source.c_str(), target.c_str()) != 0) return false;
  ListingCacheAccess::Removed(source);
  ListingCacheAccess::Removed(target);  // the entry replaced, and what was below it
  ListingCacheAccess::Created(target);
  return true;
}

bool CreateUniqueFile(std::string_view prefix, std::string& path) {
  if (Injected(FsOperation::kWrite, prefix)) return false;
  std::string native = NativePath(prefix) + "XXXXXX";
  UniqueFd fd(::mkostemp(native.data(), O_CLOEXEC));
  path = WindowsPath(native);
  if (fd) ListingCacheAccess::Created(native);
  return static_cast<bool>(fd);
}

std::string ExecutablePath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return WindowsPath(std::string_view(buf, static_cast<size_t>(n)));
}

std::string SysErrorMessage(int error) {
  char buffer[256] = {};
  const char* text = ErrorText(::strerror_r(error, buffer, sizeof buffer), buffer);
  return text ? std::string(text) : "Unknown error " + std::to_string(error);
}

}  // namespace sarnol::fs
