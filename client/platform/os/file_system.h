// The file system as the engine sees it. Paths arrive in Windows form (backslashes); each function
// converts at this boundary, so callers never build POSIX paths themselves. Names are compared
// without regard to letter case: every path is resolved component by component against the entries
// that exist (an exact match first), so names that differ only in case denote one file.
//
// Failures are reported the Windows way: a function returns false and leaves the system's error
// code in errno, as Windows leaves it for GetLastError; RaiseLastOSError turns that code into an
// OleSysError carrying the user's text of it (the system's own text is its log detail).
// ReadFileBytes alone raises, as documented below. Everything runs on the calling thread; nothing
// here is synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/os/unique_fd.h"
#include "client/platform/runtime/exceptions.h"

// A Windows implementation that included windows.h first has the system's macros of two names of
// this layer: the layer's names win.
#undef CopyFile
#undef DeleteFile

namespace sarnol::fs {

// The POSIX form of a Windows-form path: every backslash becomes a slash.
std::string NativePath(std::string_view path);
// The Windows form of a POSIX path: every slash becomes a backslash.
std::string WindowsPath(std::string_view path);

// The path with each component that exists spelled as it is on disk: an entry of exactly that
// name wins, otherwise the first entry whose name is the same without regard to case. Components
// from the first missing one on, and every separator, stay as given.
std::string ResolvePath(std::string_view path);

bool FileExists(std::string_view path);       // a regular file (or a link to one)
bool DirectoryExists(std::string_view path);  // a folder (or a link to one)

// What the engine needs to know of a file; times are of the system clock.
struct FileStatus {
  bool is_directory = false;
  bool read_only = false;  // the owner may not write it
  bool shared = false;     // its group or other users have some access to it
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int32_t mtime_nsec = 0;
  std::uint64_t device = 0;  // the file system holding it
};
bool GetFileStatus(std::string_view path, FileStatus& status);

// What an entry itself is, a link not followed, looked up beneath the confined folder while one is
// active (so that a link on the way that leads out, or any link under ConfinedFolder::Links::kNone,
// fails with EXDEV or ELOOP). A missing entry is no failure: `exists` is false.
struct EntryStatus {
  bool exists = false;
  bool is_link = false;
  bool is_regular = false;
  bool owned_by_user = false;  // its owner is the user this process runs as (the effective one)
  std::uint64_t links = 0;     // the names the file has in the file system
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int32_t mtime_nsec = 0;
  std::uint64_t volume = 0;  // which file it is: two names with the same volume and index name one
  std::uint64_t index = 0;
};
bool GetEntryStatus(std::string_view path, EntryStatus& status);
// Whether an entry is a file that this user made and that nobody else can have changed by another
// name: a regular file, not a link, with one name, owned by the user this process runs as.
inline bool IsOwnPlainFile(const EntryStatus& status) {
  return status.exists && status.is_regular && !status.is_link && status.links == 1 &&
         status.owned_by_user;
}

// One entry of a folder: a regular file or a subfolder (links are followed).
struct FolderEntry {
  std::string name;
  bool is_directory = false;
  std::int64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int32_t mtime_nsec = 0;
};
// Replaces `entries` with the files and subfolders directly in the folder, dot-files included, in
// the order the file system lists them ("." and ".." left out; other kinds of entry skipped).
bool ListFolder(std::string_view folder, std::vector<FolderEntry>& entries);
// The names of the same entries, without their sizes and times (which cost a look-up each).
bool ListFolderNames(std::string_view folder, std::vector<std::string>& names);

// Creates the folder and every missing parent; true when the folder exists afterwards.
bool ForceDirectories(std::string_view path);
// Removes an empty folder.
bool RemoveDir(std::string_view path);

// Renames a file or folder; fails with EEXIST when the new name exists in any letter case, unless
// it names the very entry being renamed (a change of case alone).
bool RenameNoReplace(std::string_view from, std::string_view to);
// Renames a file over an entry of the new name, which is replaced (a link there is replaced, never
// followed). Both names are taken as written, without a letter-case look-up, so that the entry
// replaced is exactly the one named, as a private file in a shared folder needs.
bool RenameReplacing(std::string_view from, std::string_view to);

// Swaps two existing entries in one atomic step, so that neither name is ever missing; links are
// swapped as entries, never followed, and both names are resolved beneath the confined folder.
// Fails with EINVAL or ENOSYS where the file system cannot do it; the caller then renames in two
// steps.
bool ExchangeFiles(std::string_view a, std::string_view b);

// Gives the file `from` the name `to` in one step, replacing the file there, which first gets the
// new name `kept` as a second name (a hard link): `to` is never missing, and the replaced file
// stays whole under `kept`, with its attributes. All three names are resolved beneath the confined
// folder, and a link is never followed. Fails with nothing changed (but a second name that cannot
// be removed again): EEXIST when `kept` exists; where the volume gives no file a second name (FAT,
// some shares), EPERM, ENOSYS, ENOTSUP, EOPNOTSUPP, EXDEV or EMLINK; ETXTBSY when the file at `to`
// is in use and cannot lose its name to another, as a running program or a library in use on
// Windows (it can still be renamed); the system's error for the rest. The test hook sees the
// second name and the replacing rename as two renames, and the removal of the second name after a
// failed rename as a deletion.
bool ReplaceKeepingOld(std::string_view from, std::string_view to, std::string_view kept);

// Copies a regular file's content, permission bits and modification time, replacing the target.
// A failed copy leaves no target behind.
bool CopyFileKeepingTime(std::string_view from, std::string_view to);
// The same into a new file: fails with EEXIST when an entry of that name (a link included) exists
// in any letter case, so that nothing someone else placed there is written through.
bool CopyFileToNew(std::string_view from, std::string_view to);

// Deletes a file (not a folder).
bool DeleteFile(std::string_view path);

// Sets the attributes to "archive" alone: the owner may write the file afterwards.
bool SetArchiveAttributeOnly(std::string_view path);
// Adds the execute permissions that the model file has to those of the file; false when either
// cannot be read or the permissions cannot be changed.
bool AddExecutePermissionsOf(std::string_view model, std::string_view path);
// Gives a file that is meant to be run the execute permission of each class (owner, group, others)
// that may read it, less what the process's umask withholds, as a new program file gets it.
bool AddRunPermissions(std::string_view path);
// True when the file exists and its owner may not write it.
bool IsReadOnly(std::string_view path);
// Sets the last-write time (system clock).
bool SetModificationTime(std::string_view path, std::int64_t sec, std::int32_t nsec);

// Makes a file's content, a folder's entries, or everything of the file system holding the path,
// durable on the storage device.
bool SyncFile(std::string_view path);
bool SyncFolder(std::string_view path);
bool SyncFileSystem(std::string_view path);
// Makes the content of every file and the entries of every folder named durable on the storage
// device, as SyncFile and SyncFolder of each would, in as few steps as the system allows: on Linux
// one flush of each file system that holds them, however many they are; on Windows one flush per
// file (a folder's entries there are durable as they change). A name that is not there is passed
// over. False at the first name that cannot be made durable, with errno set and `failed` that name.
bool SyncFilesAndFolders(std::span<const std::string> files, std::span<const std::string> folders,
                         std::string& failed);

// Whether every folder on the way from the folder to the last component of the path (a name inside
// the folder, as ResolveInsideFolder makes it) stays inside the folder where it exists: symbolic
// links are followed, letter case is ignored, and folders from the first missing one on are new.
// False with EXDEV when a link leads out (ELOOP for a loop of links). The last component itself is
// not followed: a link there is replaced or removed as an entry of its own.
bool StaysInsideFolder(std::string_view folder, std::string_view path);

// While one exists, every change this layer makes below its folder (creating, writing, renaming,
// exchanging, deleting, setting attributes or times) is resolved beneath a descriptor of the
// folder, not by text: a path whose way passes through a symbolic link that leads out of the folder
// fails with EXDEV and changes nothing. Links that lead to another place inside keep working,
// unless the folder is confined with Links::kNone: then any link on the way fails with ELOOP (or
// EXDEV). A link as the last component is renamed or deleted as an entry, written through only
// when it leads inside (never under kNone), and has no attributes to set. Paths outside the folder
// work as before. One at a time, nested ones restore the outer one; the user-interface thread only.
class ConfinedFolder {
 public:
  enum class Links { kInside, kNone };
  explicit ConfinedFolder(std::string_view folder, Links links = Links::kInside);
  ~ConfinedFolder();
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;

  // False when the folder could not be opened; nothing is confined then.
  bool IsOpen() const noexcept { return static_cast<bool>(fd_); }

 private:
  friend struct Confinement;
  UniqueFd fd_;
  std::string native_;  // the folder's POSIX path as given, no trailing slash
  std::string real_;    // the same without links, for links inside that name it absolutely
  Links links_ = Links::kInside;
  ConfinedFolder* outer_ = nullptr;
};

// While one exists, the look-ups that ignore letter case read each folder below its folder at most
// once and keep the listing true as this layer creates, renames, exchanges and deletes entries
// there, so that a new name costs no folder read. Whether a name below a folder already read exists
// as spelt is told by the listing too, without asking the system. Changes made by other means are
// not seen: the owner keeps them out (an update holds the folder's lock). One at a time, nested
// ones restore the outer one. Nothing in it is synchronised: one thread at a time.
class FolderListingCache {
 public:
  explicit FolderListingCache(std::string_view folder);
  ~FolderListingCache();
  FolderListingCache(const FolderListingCache&) = delete;
  FolderListingCache& operator=(const FolderListingCache&) = delete;

  // How many folders were read so far.
  int FoldersRead() const noexcept { return folders_read_; }

 private:
  friend struct ListingCacheAccess;
  struct Listings;
  std::string native_;
  std::unique_ptr<Listings> listings_;
  FolderListingCache* outer_ = nullptr;
  int folders_read_ = 0;
};

// An exclusive lock on a folder between processes of every user, taken on the folder itself so that
// no file appears in it (an flock on a descriptor of it on POSIX). Released on destruction or
// Unlock.
class FolderLock {
 public:
  enum class Result { kLocked, kBusy, kFailed };  // kFailed leaves errno set

  // Tries once, without waiting.
  Result TryLock(std::string_view folder);
  bool IsLocked() const noexcept { return static_cast<bool>(fd_); }
  void Unlock() noexcept;
  ~FolderLock() { Unlock(); }

 private:
  UniqueFd fd_;
};

// A file open for writing from its start; closed on destruction. Open truncates or creates it.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  bool Open(std::string_view path);
  // Creates a new file, that only its owner may read and write (kOwner) or with the permissions of
  // any new file (kAsNewFile, 0666 less the umask); fails with EEXIST when an entry of that name (a
  // link included) exists in any letter case.
  enum class Access { kOwner, kAsNewFile };
  bool OpenNew(std::string_view path, Access access = Access::kOwner);
  bool IsOpen() const noexcept { return platform::IsValidHandle(fd_); }
  bool Write(std::string_view bytes);
  bool SetSize(std::int64_t size);
  bool SetModificationTime(std::int64_t sec, std::int32_t nsec);
  // Closes the file; false when the system reports an error (a write that failed late).
  bool Close();

 private:
  platform::NativeHandle fd_ = -1;
  std::string path_;
};

// Opens the entry itself for reading, beneath the confined folder while one is active: a link as
// the last component is not followed (ELOOP), and what is not a regular file is refused (EINVAL,
// EISDIR for a folder). An invalid descriptor with errno set on failure.
UniqueFd OpenEntryForReading(std::string_view path);

// The whole content of a file; raises FileOpenError naming the file when it cannot be opened or
// read.
std::string ReadFileBytes(std::string_view path);

// Appends bytes to a file, creating it when missing. False on any failure; never raises.
bool AppendToFile(std::string_view path, std::string_view bytes) noexcept;

// Creates a new, empty file that only its owner may read and write, named by the prefix followed by
// six characters that make a name no entry had. `path` receives the name (also the one tried when
// the creation fails). The prefix is taken as written, without a letter-case look-up.
bool CreateUniqueFile(std::string_view prefix, std::string& path);

// The folder of the running executable, in Windows form with no trailing backslash.
std::string ExecutableFolder();
// The running executable's path in Windows form.
std::string ExecutablePath();

// The system's text for an error code.
std::string SysErrorMessage(int error);
// The text the user reads for an error code: the Russian text of a common failure (file not
// found, access denied, disk full, ...), the system's own text for the rest.
std::string UserSysErrorMessage(int error);
// Gives the exception the system's own text of the error as its log detail when its message
// carries UserSysErrorMessage's Russian text in place of it.
void SetSysErrorDetail(Exception& exception, int error);
// Raises OleSysError for errno: UserSysErrorMessage, after "<context>. " when a context is given,
// with the system's own text as the log detail.
[[noreturn]] void RaiseLastOSError(std::string_view context = {});
// A path as the user knows it on this system: the native form of a Windows-form path.
std::string DisplayPath(std::string_view path);
// Raises an E with the message "<what> \"<path>\". " and UserSysErrorMessage(error), and the
// system's own text as its log detail; the path is shown by DisplayPath.
template <class E>
[[noreturn]] void RaiseFileError(std::string_view what, std::string_view path, int error) {
  E raised(std::string(what) + " \"" + DisplayPath(path) + "\". " + UserSysErrorMessage(error));
  SetSysErrorDetail(raised, error);
  throw raised;
}

// Fault injection for tests: a process-wide hook consulted before each operation that changes the
// file system. A non-zero result makes the operation fail with that errno before it touches
// anything. Paths are passed as the caller gave them; `to` is set for renames and copies.
// Exchanges and second names of a file count as renames.
enum class FsOperation {
  kRename,
  kCopy,
  kDelete,
  kCreateFolder,
  kRemoveFolder,
  kSetAttributes,
  kSetFileTime,
  kWrite,
  kSync
};
struct FsCall {
  FsOperation operation;
  std::string_view path;
  std::string_view to;
};
using FaultHook = std::function<int(const FsCall& call)>;
// Installs the hook; an empty one restores normal operation. Used only by tests.
void SetFaultHook(FaultHook hook);

}  // namespace sarnol::fs
