// The file layer where Windows behaves otherwise than POSIX: sharing modes, the read-only
// attribute, the system's own letter-case handling, reparse points, and the system's error codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "client/platform/os/disk_space.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/new_file_folder.h"
#include "client/platform/os/read_only_file.h"
#include "client/platform/runtime/exceptions.h"
// clang-format off
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <sddl.h>
// The layer's own names, not the system's macros of them.
#undef CopyFile
#undef DeleteFile
// clang-format on

namespace sarnol::fs {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kSec = 1700000000;  // 2023-11-14
constexpr std::int32_t kNsec = 123456700;  // what a Windows file time (100 ns) can hold

// A fresh folder under the temporary folder, removed with everything in it at the end; files are
// made and read with the C++ library, not the layer under test.
class WinFileSystemTest : public ::testing::Test {
 protected:
  WinFileSystemTest() {
    std::random_device seed;
    root_ = stdfs::temp_directory_path() / ("cu-test-" + std::to_string(seed()));
    stdfs::create_directories(root_);
  }
  ~WinFileSystemTest() override {
    SetFaultHook({});
    std::error_code ec;
    for (const auto& entry : stdfs::recursive_directory_iterator(root_, ec)) {
      ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    stdfs::remove_all(root_, ec);
  }

  std::string Win(const std::string& relative = {}) const {
    const std::u8string utf8 = root_.u8string();
    const std::string root(utf8.begin(), utf8.end());
    return relative.empty() ? root : root + "\\" + relative;
  }
  // The path of a UTF-8 name inside (a std::string path would be read in the ANSI code page).
  stdfs::path Path(const std::string& relative) const {
    return root_ / std::u8string(relative.begin(), relative.end());
  }
  std::wstring Wide(const std::string& relative) const { return Path(relative).wstring(); }
  void Write(const std::string& relative, const std::string& content) const {
    stdfs::create_directories(Path(relative).parent_path());
    std::ofstream(Path(relative), std::ios::binary) << content;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    EXPECT_TRUE(ListFolderNames(Win(), names));
    std::sort(names.begin(), names.end());
    return names;
  }

  stdfs::path root_;
};

// The user reads the same texts as on every platform: each system code is carried as the errno
// value of the same failure.
TEST_F(WinFileSystemTest, SystemFailuresReachTheUserAsTheirCommonTexts) {
  const struct {
    const char* what;
    bool (*fails)(const std::string& root);
    int error;
    const char* text;  // empty: the system's own text
  } cases[] = {
      {"a missing file", [](const std::string& r) { return !DeleteFile(r + "\\missing"); }, ENOENT,
       "Файл или папка не найдены"},
      {"a missing folder on the way",
       [](const std::string& r) { return !RenameNoReplace(r + "\\no\\a", r + "\\b"); }, ENOENT,
       "Файл или папка не найдены"},
      {"a folder that is not empty",
       [](const std::string& r) {
         return ForceDirectories(r + "\\full\\inner") && !RemoveDir(r + "\\full");
       },
       ENOTEMPTY, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    ASSERT_TRUE(c.fails(Win()));
    EXPECT_EQ(errno, c.error);
    try {
      RaiseLastOSError("Context");
      ADD_FAILURE() << "nothing raised";
    } catch (const OleSysError& e) {
      const std::string text = *c.text ? c.text : SysErrorMessage(c.error);
      EXPECT_EQ(e.Message(), "Context. " + text);
      EXPECT_FALSE(SysErrorMessage(c.error).empty());
    }
  }
}

// A file that another handle holds without FILE_SHARE_DELETE (a running program, a file an
// editor keeps open) cannot be renamed or deleted: EBUSY, which the update answers with its
// set-aside retries; closed, it can.
TEST_F(WinFileSystemTest, AFileHeldWithoutDeleteSharingCannotBeRenamedOrDeleted) {
  Write("Main.exe", "running");
  HANDLE held = ::CreateFileW(Wide("Main.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  errno = 0;
  EXPECT_FALSE(RenameNoReplace(Win("main.exe"), Win("Main.exe.~del")));
  EXPECT_EQ(errno, EBUSY);
  errno = 0;
  EXPECT_FALSE(DeleteFile(Win("Main.exe")));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(RenameReplacing(Win("Main.exe"), Win("other.exe")));
  ::CloseHandle(held);
  EXPECT_TRUE(RenameNoReplace(Win("Main.exe"), Win("Main.exe.~del")));
  EXPECT_EQ(Read("Main.exe.~del"), "running");
  EXPECT_TRUE(DeleteFile(Win("MAIN.EXE.~DEL")));
  EXPECT_TRUE(Names().empty());
}

TEST_F(WinFileSystemTest, NamesKeepTheirSpellingAndRenamesNeverReplace) {
  Write("Reports\\Отчёт.fr3", "ru");
  Write("a.dll", "old");
  Write("new.dll", "new");
  EXPECT_EQ(ResolvePath(Win("REPORTS\\ОТЧЁТ.FR3")), Win("Reports\\Отчёт.fr3"));
  EXPECT_EQ(ResolvePath(Win("reports\\New\\b.dll")), Win("Reports\\New\\b.dll"));
  for (const char* target : {"a.dll", "A.DLL"}) {
    SCOPED_TRACE(target);
    errno = 0;
    EXPECT_FALSE(RenameNoReplace(Win("new.dll"), Win(target)));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Read("a.dll"), "old");
  }
  // A change of letter case alone renames the entry itself.
  EXPECT_TRUE(RenameNoReplace(Win("new.dll"), Win("NEW.DLL")));
  EXPECT_EQ(Names(), (std::vector<std::string>{"NEW.DLL", "Reports", "a.dll"}));
  EXPECT_TRUE(RenameReplacing(Win("NEW.DLL"), Win("a.dll")));
  EXPECT_EQ(Read("a.dll"), "new");

  OutputFile file;
  errno = 0;
  EXPECT_FALSE(file.OpenNew(Win("A.DLL")));
  EXPECT_EQ(errno, EEXIST);
  // A unique file is its owner's alone; a file that everyone may read is shared.
  std::string unique;
  ASSERT_TRUE(CreateUniqueFile(Win("servintf.dll."), unique));
  EXPECT_EQ(unique.size(), Win("servintf.dll.").size() + 6);
  FileStatus status;
  ASSERT_TRUE(GetFileStatus(unique, status));
  EXPECT_FALSE(status.shared);
  EXPECT_EQ(status.size, 0);
  PSECURITY_DESCRIPTOR everyone = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;OW)(A;;FR;;;WD)", SDDL_REVISION_1, &everyone, nullptr));
  SECURITY_ATTRIBUTES security{sizeof security, everyone, FALSE};
  const HANDLE open = ::CreateFileW(Wide("open.txt").c_str(), GENERIC_WRITE, 0, &security,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ::LocalFree(everyone);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  ::CloseHandle(open);
  ASSERT_TRUE(GetFileStatus(Win("open.txt"), status));
  EXPECT_TRUE(status.shared);
}

// The read-only attribute stands for the owner's missing write permission: a copy replaces a
// read-only target, "archive alone" lifts it, and the copy keeps the source's last-write time.
TEST_F(WinFileSystemTest, CopiesKeepTheTimeAndReplaceAReadOnlyTarget) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  Write("src\\big.bin", big);
  ASSERT_TRUE(SetModificationTime(Win("src\\big.bin"), kSec, kNsec));
  Write("dst\\BIG.BIN", "older");
  ASSERT_TRUE(::SetFileAttributesW(Wide("dst\\BIG.BIN").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(IsReadOnly(Win("dst\\big.bin")));

  ASSERT_TRUE(CopyFileKeepingTime(Win("src\\big.bin"), Win("DST\\big.bin")));
  EXPECT_EQ(Read("dst\\BIG.BIN"), big);
  FileStatus status;
  ASSERT_TRUE(GetFileStatus(Win("dst\\big.bin"), status));
  EXPECT_EQ(status.mtime_sec, kSec);
  EXPECT_EQ(status.mtime_nsec, kNsec);
  EXPECT_EQ(status.size, static_cast<std::int64_t>(big.size()));
  EXPECT_TRUE(SetArchiveAttributeOnly(Win("dst\\big.bin")));
  EXPECT_FALSE(IsReadOnly(Win("dst\\big.bin")));
  // A read-only file is replaced and deleted as anywhere else; a folder is no file to delete.
  Write("dst\\old.dll", "old");
  Write("dst\\gone.dll", "gone");
  for (const char* name : {"dst\\old.dll", "dst\\gone.dll"}) {
    ASSERT_TRUE(::SetFileAttributesW(Wide(name).c_str(), FILE_ATTRIBUTE_READONLY));
  }
  EXPECT_TRUE(CopyFileToNew(Win("src\\big.bin"), Win("dst\\old.~new")));
  EXPECT_TRUE(RenameReplacing(Win("dst\\old.~new"), Win("dst\\old.dll")));
  EXPECT_EQ(Read("dst\\old.dll"), big);
  EXPECT_TRUE(DeleteFile(Win("dst\\GONE.DLL")));
  EXPECT_FALSE(stdfs::exists(Path("dst\\gone.dll")));
  errno = 0;
  EXPECT_FALSE(DeleteFile(Win("dst")));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(SyncFile(Win("dst\\big.bin")));
  EXPECT_TRUE(SyncFolder(Win("dst")));

  errno = 0;
  EXPECT_FALSE(CopyFileToNew(Win("src\\big.bin"), Win("dst\\BIG.bin")));
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_FALSE(CopyFileKeepingTime(Win("src\\big.bin"), Win("SRC\\BIG.BIN")));
  EXPECT_EQ(errno, EINVAL);  // onto itself
  EXPECT_EQ(Read("src\\big.bin"), big);

  const ReadOnlyFile file(Win("dst\\big.bin"));
  EXPECT_EQ(file.Size(), big.size());
  EXPECT_EQ(file.MTimeSec(), kSec);
  EXPECT_TRUE(file.OwnedByUser());
  char tail[32];
  ASSERT_EQ(file.ReadAt(big.size() - 7, tail, sizeof tail), 7u);
  EXPECT_EQ(std::string(tail, 7), big.substr(big.size() - 7));
  std::uint64_t free_bytes = 0;
  EXPECT_TRUE(FreeDiskSpace(Win(), free_bytes));
  EXPECT_GT(free_bytes, 0u);
}

// The lock is the folder's, whatever its spelling, and exclusive within one process too.
// Every change consults the fault hook first and touches nothing when it fails.
TEST_F(WinFileSystemTest, FaultHookFailsChangesBeforeTheyTouchAnything) {
  Write("a.dll", "old");
  Write("a.dll.~new", "new");
  std::vector<FsOperation> seen;
  SetFaultHook([&](const FsCall& call) {
    seen.push_back(call.operation);
    return EBUSY;
  });
  const std::string a = Win("A.DLL");
  OutputFile out;
  std::string unique;
  const bool results[] = {
      RenameNoReplace(a, a + ".~del"),
      RenameReplacing(a + ".~new", a),
      ExchangeFiles(a, a + ".~new"),
      CopyFileKeepingTime(a + ".~new", a + ".~tmp"),
      DeleteFile(a),
      SetArchiveAttributeOnly(a),
      SetModificationTime(a, 0, 0),
      ForceDirectories(Win("new")),
      RemoveDir(Win("new")),
      SyncFile(a),
      AppendToFile(a, "x"),
      out.Open(a + ".~out"),
      CreateUniqueFile(a + ".", unique),
  };
  for (const bool result : results) EXPECT_FALSE(result);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(seen.size(), std::size(results));
  SetFaultHook({});
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.dll", "a.dll.~new"}));
  EXPECT_EQ(Read("a.dll"), "old");
}

// A folder for new files takes none over an existing name, nor goes into a file as a folder.
TEST_F(WinFileSystemTest, SyncFilesAndFoldersFlushesEachFileAndNamesWhatFails) {
  Write("sub\\a.dll", "a");
  Write("b.ini", "b");
  // A read-only file is flushed as any other.
  ASSERT_TRUE(::SetFileAttributesW(Wide("b.ini").c_str(), FILE_ATTRIBUTE_READONLY));
  const std::vector<std::string> files = {Win("SUB\\A.DLL"), Win("b.ini")};
  const std::vector<std::string> folders = {Win("sub"), Win()};
  const struct {
    const char* what;
    std::vector<std::string> files, folders;
    std::string failed;  // empty: all flushed
    int error;
  } cases[] = {
      {"files and folders", files, folders, "", 0},
      {"names not there are passed over", {Win("gone.dll")}, {Win("gone")}, "", 0},
      {"a file named as a folder", files, {Win("sub"), Win("b.ini")}, Win("b.ini"), ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string failed = "left from before";
    errno = 0;
    EXPECT_EQ(SyncFilesAndFolders(c.files, c.folders, failed), c.failed.empty());
    EXPECT_EQ(failed, c.failed);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_TRUE(IsReadOnly(Win("b.ini")));
  SetFaultHook([&](const FsCall& call) {
    return call.operation == FsOperation::kSync && call.path == files[1] ? EIO : 0;
  });
  std::string failed;
  EXPECT_FALSE(SyncFilesAndFolders(files, folders, failed));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(failed, files[1]);
}

TEST_F(WinFileSystemTest, NewFileFolderTakesFilesOnlyUnderFreeNames) {
  Write("a.part", "a");
  Write("b.part", "b");
  NewFileFolder out;
  ASSERT_TRUE(out.Open(Win("out")));
  NewFileFolder packets;
  ASSERT_TRUE(packets.OpenSubfolder(out, "packets"));
  EXPECT_TRUE(packets.MoveIn(Win("a.part"), "result.xml"));
  EXPECT_EQ(Read("out\\packets\\result.xml"), "a");
  errno = 0;
  EXPECT_FALSE(packets.MoveIn(Win("b.part"), "RESULT.XML"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Read("b.part"), "b");
  NewFileFolder file;
  errno = 0;
  EXPECT_FALSE(file.OpenSubfolder(packets, "result.xml"));
  EXPECT_EQ(errno, ENOTDIR);
  try {
    ReadOnlyFile folder(Win("out"), ReadOnlyFile::Entry::kItself);
    ADD_FAILURE() << "a folder opened as a file";
  } catch (const FileOpenError&) {
    EXPECT_EQ(errno, EISDIR);
  }
}

TEST_F(WinFileSystemTest, FolderLockIsExclusiveUntilUnlocked) {
  ASSERT_TRUE(ForceDirectories(Win("Client")));
  FolderLock first, second;
  EXPECT_EQ(first.TryLock(Win("Client")), FolderLock::Result::kLocked);
  EXPECT_EQ(second.TryLock(Win("CLIENT\\")), FolderLock::Result::kBusy);
  EXPECT_FALSE(second.IsLocked());
  first.Unlock();
  EXPECT_EQ(second.TryLock(Win("client")), FolderLock::Result::kLocked);
  EXPECT_EQ(first.TryLock(Win("missing")), FolderLock::Result::kFailed);
  EXPECT_EQ(errno, ENOENT);
}

// In place of resolving beneath a folder handle, the way to each name is checked for reparse
// points: one that leads out of the confined folder fails with EXDEV and changes nothing.
TEST_F(WinFileSystemTest, ConfinedChangesNeverPassThroughALinkThatLeadsOut) {
  Write("outside\\victim.dll", "theirs");
  ASSERT_TRUE(ForceDirectories(Win("client\\inner")));
  for (const auto& [link, target] :
       {std::pair{"client\\out", "outside"}, std::pair{"client\\in", "client\\inner"}}) {
    // Wine 8 answers that it made the link and makes none.
    constexpr DWORD kFlags =
        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    const DWORD attributes = ::CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(), kFlags)
                                 ? ::GetFileAttributesW(Wide(link).c_str())
                                 : INVALID_FILE_ATTRIBUTES;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      GTEST_SKIP() << "this system makes no symbolic links for this user";
    }
  }
  EXPECT_FALSE(StaysInsideFolder(Win("client"), Win("client\\out\\victim.dll")));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(StaysInsideFolder(Win("client"), Win("client\\in\\x.dll")));
  {
    ConfinedFolder confined(Win("client"));
    ASSERT_TRUE(confined.IsOpen());
    const struct {
      const char* what;
      bool (*change)(const std::string& client);
    } cases[] = {
        {"delete", [](const std::string& c) { return DeleteFile(c + "\\out\\victim.dll"); }},
        {"append", [](const std::string& c) { return AppendToFile(c + "\\out\\victim.dll", "!"); }},
        {"attributes",
         [](const std::string& c) { return SetArchiveAttributeOnly(c + "\\out\\victim.dll"); }},
        {"climb", [](const std::string& c) { return DeleteFile(c + "\\..\\outside\\victim.dll"); }},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      errno = 0;
      EXPECT_FALSE(c.change(Win("client")));
      EXPECT_EQ(errno, EXDEV);
    }
    EXPECT_TRUE(AppendToFile(Win("client\\in\\new.txt"), "ok"));
    EXPECT_EQ(Read("client\\inner\\new.txt"), "ok");
  }
  {
    ConfinedFolder confined(Win("client"), ConfinedFolder::Links::kNone);
    errno = 0;
    EXPECT_FALSE(AppendToFile(Win("client\\in\\new.txt"), "!"));
    EXPECT_EQ(errno, ELOOP);
    // The link itself is an entry: it goes, and what it led to stays.
    EXPECT_TRUE(RemoveDir(Win("client\\out")));
  }
  EXPECT_EQ(Read("outside\\victim.dll"), "theirs");
  EXPECT_EQ(Read("client\\inner\\new.txt"), "ok");
}

}  // namespace
}  // namespace sarnol::fs
