/*
 * Exercises the file layer on a real case-sensitive disk: names given in Windows spelling are
 * matched to entries whatever their letter case, and the results are compared with the true state
 * below. A test sets up entries through a scratch folder, calls the layer with Win() paths, then
 * reads back by exact native names, so that a wrong match cannot hide behind the layer's own
 * look-up. Three kinds of state outlive a single call and change how later ones act: the fault
 * hook, a ConfinedFolder and a FolderListingCache; the last two work for as long as their object
 * lives. Failures are checked through errno, which is cleared first wherever an old value could
 * pass for the new one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/platform/os/file_system.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/hresult.h"
#include "client/platform/runtime/text_encoding.h"
#include "tests/support/expect_error.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/temp_dir.h"

namespace sarnol::fs {
namespace {

using sarnol::testing::ExpectError;
using testing::ScratchFolder;

// Tests split this into whole seconds, kTime / 1000000000 = 1700000000, and the rest, kTime %
// 1000000000 = 123456789, because the layer keeps the two apart.
constexpr std::int64_t kTime = 1700000000123456789;  // 2023-11-14, with nanoseconds

// Removes the fault hook when a test ends, whatever happens.
class FileSystemTest : public ::testing::Test {
 protected:
  // The hook is not part of the fixture, and some tests install lambdas that hold references to
  // their own locals. Left in place, it would be called in the next test with those locals gone.
  // The destructor runs even when an ASSERT ends the test early, and before dir_ is taken down.
  ~FileSystemTest() override { SetFaultHook({}); }
  // Fresh for each test. Win() gives the Windows spelling of a path inside and Native() the one
  // for system calls; Write, Read and Exists take exact names with forward slashes.
  ScratchFolder dir_;
};

// Resolution goes component by component: an exact name wins, otherwise an entry differing only in
// letter case is taken, and from the first component not found the text stays as given. So
// \reports\New\B.dll becomes \Reports\New\B.dll: the folder is matched, and New, which does not
// exist, keeps its spelling.
TEST_F(FileSystemTest, ResolvePathPrefersExactNamesAndKeepsTheRest) {
  // Two entries that differ only in case stand side by side, so this needs a case-sensitive file
  // system. Asking for either one must give that one and not its twin.
  dir_.Write("Reports/a.dll", "lower");
  dir_.Write("Reports/A.DLL", "upper");
  // The Cyrillic name shows that case folding reaches beyond ASCII.
  dir_.Write("Reports/Отчёт.fr3", "ru");
  dir_.Write("x.ini", "x");
  const std::string root = dir_.Win();
  const struct {
    std::string given, expected;
  } cases[] = {
      {root + "\\Reports\\a.dll", root + "\\Reports\\a.dll"},
      {root + "\\Reports\\A.DLL", root + "\\Reports\\A.DLL"},
      {root + "\\REPORTS\\a.dll", root + "\\Reports\\a.dll"},
      {root + "\\reports\\ОТЧЁТ.FR3", root + "\\Reports\\Отчёт.fr3"},
      {root + "\\X.INI", root + "\\x.ini"},
      {root + "\\reports\\New\\B.dll", root + "\\Reports\\New\\B.dll"},
      {root + "\\\\reports\\\\x", root + "\\\\Reports\\\\x"},  // separators as given
      {dir_.Native() + "/REPORTS/a.dll", dir_.Native() + "/Reports/a.dll"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(ResolvePath(c.given), c.expected);
  }
}

// Reading, appending and creating folders must all land on the entry already there, whatever case
// the caller uses.
TEST_F(FileSystemTest, NamesDifferingInCaseAreOneFile) {
  dir_.Write("Sub/Client.INI", "ini");
  EXPECT_TRUE(FileExists(dir_.Win("sub\\client.ini")));
  EXPECT_TRUE(DirectoryExists(dir_.Win("SUB")));
  // The name matches but the kind does not: a folder is no file, and below a file is no folder.
  EXPECT_FALSE(FileExists(dir_.Win("SUB")));
  EXPECT_FALSE(DirectoryExists(dir_.Win("sub\\client.ini")));
  EXPECT_EQ(ReadFileBytes(dir_.Win("SUB\\CLIENT.ini")), "ini");
  EXPECT_TRUE(ForceDirectories(dir_.Win("SUB\\New\\Deeper")));
  EXPECT_TRUE(dir_.Exists("Sub/New/Deeper"));
  // The new folders went into the existing Sub. Had the given spelling been used for creation, a
  // second folder SUB would now stand beside it.
  EXPECT_FALSE(dir_.Exists("SUB"));
  EXPECT_TRUE(AppendToFile(dir_.Win("sub\\CLIENT.INI"), "+"));
  EXPECT_EQ(dir_.Read("Sub/Client.INI"), "ini+");
}

TEST_F(FileSystemTest, ListFolderGivesFilesAndSubfoldersWithSizeAndTime) {
  dir_.Write("a.dll", "12345", kTime);
  dir_.Write(".hidden", "", kTime + 1);
  dir_.Write("Sub/inner.txt", "x");
  // Neither a pipe nor a link that leads nowhere is a file or a folder, so both must be missing
  // from the listings below.
  ASSERT_EQ(::mkfifo((dir_.Native() + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_.Native() + "/dangling").c_str()), 0);

  // The output starts with a leftover entry to show that the call replaces the content and does
  // not add to it; otherwise the count below would be 4 and not 3.
  std::vector<FolderEntry> entries{FolderEntry{"stale"}};
  ASSERT_TRUE(ListFolder(dir_.Win(), entries));
  // A folder is read in no promised order. Sorted by bytes, the dot comes before capitals and
  // capitals before small letters, which gives .hidden, Sub, a.dll.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, ".hidden");
  // The file was stamped kTime + 1, so its nanoseconds are 123456789 + 1. A time rounded to micro-
  // or milliseconds would fail here.
  EXPECT_EQ(entries[0].mtime_nsec, 123456790);
  EXPECT_EQ(entries[1].name, "Sub");
  EXPECT_TRUE(entries[1].is_directory);
  EXPECT_EQ(entries[2].name, "a.dll");
  EXPECT_FALSE(entries[2].is_directory);
  EXPECT_EQ(entries[2].size, 5);
  EXPECT_EQ(entries[2].mtime_sec, kTime / 1000000000);
  EXPECT_EQ(entries[2].mtime_nsec, kTime % 1000000000);

  EXPECT_TRUE(ListFolder(dir_.Win("SUB"), entries));
  EXPECT_EQ(entries.size(), 1u);
  errno = 0;
  EXPECT_FALSE(ListFolder(dir_.Win("missing"), entries));
  EXPECT_EQ(errno, ENOENT);
  // A failed listing also empties the output, so a caller that overlooks the result does not go on
  // with the entries of the previous folder.
  EXPECT_TRUE(entries.empty());

  // The names alone: the same entries, a link to a file among them as a file.
  ASSERT_EQ(::symlink("a.dll", (dir_.Native() + "/link.dll").c_str()), 0);
  // The pipe and the dangling link are still in the folder and are left out here too, while
  // link.dll counts because its target is a file.
  std::vector<std::string> names{"stale"};
  ASSERT_TRUE(ListFolderNames(dir_.Win(), names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "Sub", "a.dll", "link.dll"}));
  EXPECT_FALSE(ListFolderNames(dir_.Win("missing"), names));
  EXPECT_TRUE(names.empty());
}

TEST_F(FileSystemTest, RenameNeverReplacesAFileInAnyLetterCase) {
  dir_.Write("new.dll", "new");
  dir_.Write("a.dll", "old");
  // No entry is called A.DLL on the disk, so the system itself would let the second rename
  // through. The layer has to find a.dll as the same name and refuse with EEXIST, both files
  // untouched.
  for (const char* target : {"a.dll", "A.DLL"}) {
    SCOPED_TRACE(target);
    errno = 0;
    EXPECT_FALSE(RenameNoReplace(dir_.Win("new.dll"), dir_.Win(target)));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(dir_.Read("a.dll"), "old");
    EXPECT_EQ(dir_.Read("new.dll"), "new");
  }
  // The source, unlike the free target, is looked up in any letter case: NEW.DLL finds new.dll.
  EXPECT_TRUE(RenameNoReplace(dir_.Win("NEW.DLL"), dir_.Win("b.dll")));
  EXPECT_EQ(dir_.Read("b.dll"), "new");
  EXPECT_FALSE(dir_.Exists("new.dll"));
  // A change of letter case alone renames the entry itself.
  EXPECT_TRUE(RenameNoReplace(dir_.Win("b.dll"), dir_.Win("B.DLL")));
  // Here the only entry matching the target is the source itself, which must not count as a file
  // in the way.
  EXPECT_TRUE(dir_.Exists("B.DLL"));
  EXPECT_FALSE(dir_.Exists("b.dll"));
  errno = 0;
  EXPECT_FALSE(RenameNoReplace(dir_.Win("missing"), dir_.Win("c.dll")));
  EXPECT_EQ(errno, ENOENT);
}

// The counterpart of RenameNoReplace: both names are taken literally, and whatever stands under
// the target name is replaced.
TEST_F(FileSystemTest, RenameReplacingTakesTheNamedEntryExactly) {
  dir_.Write("private.new", "ours");
  dir_.Write("elsewhere.dll", "theirs");
  ASSERT_EQ(::symlink((dir_.Native() + "/elsewhere.dll").c_str(),
                      (dir_.Native() + "/private.dll").c_str()),
            0);
  // A case-blind look-up could pick this file as the target in place of the link private.dll.
  dir_.Write("PRIVATE.DLL", "other case");
  // The link is replaced, never written through; the name of another letter case stays.
  EXPECT_TRUE(RenameReplacing(dir_.Win("private.new"), dir_.Win("private.dll")));
  struct stat st {};
  // lstat looks at the entry itself. With stat, a link still in place would pass as a regular
  // file, because its target is one.
  ASSERT_EQ(::lstat((dir_.Native() + "/private.dll").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(dir_.Read("private.dll"), "ours");
  EXPECT_EQ(dir_.Read("elsewhere.dll"), "theirs");
  EXPECT_EQ(dir_.Read("PRIVATE.DLL"), "other case");
  EXPECT_FALSE(dir_.Exists("private.new"));
  // Nor is the source looked up in another letter case.
  errno = 0;
  EXPECT_FALSE(RenameReplacing(dir_.Win("Private.dll"), dir_.Win("x.dll")));
  EXPECT_EQ(errno, ENOENT);
  // The hook answers with an errno value to fail the call, or 0 to let it go on; here only renames
  // fail.
  SetFaultHook([](const FsCall& call) { return call.operation == FsOperation::kRename ? EIO : 0; });
  errno = 0;
  EXPECT_FALSE(RenameReplacing(dir_.Win("private.dll"), dir_.Win("x.dll")));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(dir_.Exists("private.dll"));
}

// Two calls with one prefix must give two different files, each made on the disk and not merely
// named.
TEST_F(FileSystemTest, CreateUniqueFileMakesAFreshPrivateFile) {
  const std::string prefix = dir_.Win("servintf.dll.");
  std::string first, second;
  ASSERT_TRUE(CreateUniqueFile(prefix, first));
  ASSERT_TRUE(CreateUniqueFile(prefix, second));
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    SCOPED_TRACE(path);
    // The name is the prefix plus six characters of the layer's choice; the prefix itself comes
    // back in the caller's Windows spelling.
    ASSERT_EQ(path.size(), prefix.size() + 6);
    EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0);
    struct stat st {};
    // lstat knows nothing of Windows spellings, so the path has to pass through NativePath first.
    ASSERT_EQ(::lstat(NativePath(path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // Only the owner may read or write the file, as it may hold content not yet meant for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A failure names the file that was tried.
  std::string tried;
  errno = 0;
  EXPECT_FALSE(CreateUniqueFile(dir_.Win("missing\\a."), tried));
  EXPECT_EQ(errno, ENOENT);
  // The six characters are unknown, so only the prefix part of the name can be compared.
  EXPECT_EQ(tried.compare(0, dir_.Win("missing\\a.").size(), dir_.Win("missing\\a.")), 0);
}

// The target takes over content, permissions and time from the source, but keeps the spelling of
// its own name.
TEST_F(FileSystemTest, CopyKeepsContentModeAndTimeAndReplacesTheTarget) {
  // 3 * 1048576 + 17 = 3145745 bytes: large enough for a copy in several pieces, with an odd tail
  // that a copy in whole blocks would lose.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The values run 0, 138, 25 and so on and repeat after 251 bytes. As 251 is prime, the pattern
  // does not line up with blocks of a power of two, and a block that is missing or out of place
  // changes the result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  dir_.Write("src/big.bin", big, kTime);
  ASSERT_EQ(::chmod((dir_.Native() + "/src/big.bin").c_str(), 0750), 0);
  dir_.Write("dst/BIG.BIN", "older and longer content than nothing");
  // The old target is read-only, which must not stop the copy; afterwards it has the source's 0750
  // and not its own 0444.
  ASSERT_EQ(::chmod((dir_.Native() + "/dst/BIG.BIN").c_str(), 0444), 0);

  ASSERT_TRUE(CopyFileKeepingTime(dir_.Win("src\\big.bin"), dir_.Win("DST\\big.bin")));
  EXPECT_FALSE(dir_.Exists("dst/big.bin"));  // the existing BIG.BIN is the one file
  EXPECT_EQ(dir_.Read("dst/BIG.BIN"), big);
  EXPECT_EQ(dir_.MTimeNs("dst/BIG.BIN"), kTime);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.Native() + "/dst/BIG.BIN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // With no bytes to copy, the target must still be created and stamped.
  dir_.Write("empty", "", kTime);
  ASSERT_TRUE(CopyFileKeepingTime(dir_.Win("empty"), dir_.Win("empty.~new")));
  EXPECT_EQ(dir_.Read("empty.~new"), "");
  EXPECT_EQ(dir_.MTimeNs("empty.~new"), kTime);
}

TEST_F(FileSystemTest, CopyAcrossFileSystemsKeepsContentAndTime) {
  struct stat shm {
  }, scratch{};
  // Different device numbers prove that the folders lie on two file systems. With one and the
  // same, the test would only repeat the plain copy, so it is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.Native().c_str(), &scratch) != 0 ||
      shm.st_dev == scratch.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // This has to come before the folder below, which is placed according to TMPDIR when it is made.
  testing::ScopedEnv tmp("TMPDIR", "/dev/shm");
  ScratchFolder other;  // the kernel cannot copy between the two in place
  std::string content(2 * 1024 * 1024 + 5, 'x');
  // One differing byte in the uniform content shows whether the data kept its position.
  content[12345] = 'y';
  dir_.Write("a.bin", content, kTime);
  ASSERT_TRUE(CopyFileKeepingTime(dir_.Win("a.bin"), other.Win("a.bin")));
  EXPECT_EQ(other.Read("a.bin"), content);
  EXPECT_EQ(other.MTimeNs("a.bin"), kTime);
  // The way back, with the source named in another letter case.
  ASSERT_TRUE(CopyFileKeepingTime(other.Win("A.BIN"), dir_.Win("b.bin")));
  EXPECT_EQ(dir_.Read("b.bin"), content);
}

// Each case must report its own errno, leave no half-made target and not touch a.dll.
TEST_F(FileSystemTest, FailedCopiesLeaveNoTargetAndKeepTheSource) {
  dir_.Write("a.dll", "content", kTime);
  // Serves as the source in one case and as the target in another; both give EISDIR.
  ASSERT_TRUE(ForceDirectories(dir_.Win("folder")));
  const struct {
    const char* from;
    const char* to;
    int error;
  } cases[] = {
      {"missing", "copy", ENOENT},
      {"folder", "copy", EISDIR},
      {"a.dll", "folder", EISDIR},
      {"a.dll", "A.DLL", EINVAL},  // onto itself
      {"a.dll", "no\\such\\folder\\copy", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    errno = 0;
    EXPECT_FALSE(CopyFileKeepingTime(dir_.Win(c.from), dir_.Win(c.to)));
    EXPECT_EQ(errno, c.error);
    // A target that was created before the source proved unreadable would show here.
    EXPECT_FALSE(dir_.Exists("copy"));
    // Matters most for a.dll onto A.DLL, which are one file: truncating the target before noticing
    // that would destroy the source.
    EXPECT_EQ(dir_.Read("a.dll"), "content");
  }
}

TEST_F(FileSystemTest, DeleteRemoveAttributesAndTimes) {
  dir_.Write("Sub/ro.dll", "x");
  ASSERT_EQ(::chmod((dir_.Native() + "/Sub/ro.dll").c_str(), 0444), 0);
  EXPECT_TRUE(IsReadOnly(dir_.Win("sub\\RO.DLL")));
  // Setting the archive attribute alone drops the read-only one, which the next line confirms.
  EXPECT_TRUE(SetArchiveAttributeOnly(dir_.Win("sub\\RO.DLL")));
  EXPECT_FALSE(IsReadOnly(dir_.Win("sub\\RO.DLL")));
  // A name that is not there counts as not read-only; it is no error.
  EXPECT_FALSE(IsReadOnly(dir_.Win("missing")));

  // Seconds and nanoseconds are passed apart. The 5 differs from the nanoseconds in kTime, so the
  // check below tells a new stamp from the old one.
  EXPECT_TRUE(SetModificationTime(dir_.Win("SUB\\ro.dll"), kTime / 1000000000, 5));
  FileStatus status;
  ASSERT_TRUE(GetFileStatus(dir_.Win("sub\\ro.dll"), status));
  EXPECT_EQ(status.mtime_sec, kTime / 1000000000);
  EXPECT_EQ(status.mtime_nsec, 5);
  EXPECT_EQ(status.size, 1);
  EXPECT_FALSE(status.is_directory);

  errno = 0;
  // ro.dll is still inside; only an empty folder can be removed. DeleteFile in turn refuses a
  // folder with EISDIR, so neither call does the other's work.
  EXPECT_FALSE(RemoveDir(dir_.Win("sub")));
  EXPECT_EQ(errno, ENOTEMPTY);
  errno = 0;
  EXPECT_FALSE(DeleteFile(dir_.Win("sub")));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(DeleteFile(dir_.Win("SUB\\RO.dll")));
  EXPECT_FALSE(dir_.Exists("Sub/ro.dll"));
  EXPECT_TRUE(RemoveDir(dir_.Win("sub")));
  EXPECT_FALSE(dir_.Exists("Sub"));
  errno = 0;
  // By now the folder is gone as well, and a missing parent gives the same ENOENT as a missing
  // file.
  EXPECT_FALSE(DeleteFile(dir_.Win("sub\\ro.dll")));
  EXPECT_EQ(errno, ENOENT);
}

// Whether data truly reached the disk cannot be seen from here; the test checks that names resolve
// in any case and that a missing file, or a file given as a folder, is reported.
TEST_F(FileSystemTest, SyncCallsReachTheDisk) {
  dir_.Write("Sub/a.dll", "x");
  EXPECT_TRUE(SyncFile(dir_.Win("sub\\A.DLL")));
  EXPECT_TRUE(SyncFolder(dir_.Win("SUB")));
  EXPECT_TRUE(SyncFileSystem(dir_.Win("SUB")));
  EXPECT_FALSE(SyncFile(dir_.Win("missing")));
  EXPECT_FALSE(SyncFolder(dir_.Win("sub\\a.dll")));
}

TEST_F(FileSystemTest, SyncFilesAndFoldersFlushesEveryFileSystemAndNamesWhatFails) {
  dir_.Write("Sub/a.dll", "a");
  dir_.Write("b.ini", "b");
  // A second file system where the machine has one in memory.
  std::unique_ptr<testing::TempDir> shm;
  // Without a writable /dev/shm the test goes on with a single file system instead of being
  // skipped.
  if (::access("/dev/shm", W_OK) == 0) {
    // Needed only while the folder below is created, so TMPDIR is back to its old value at the end
    // of the block while the folder lives on.
    const testing::ScopedEnv tmp("TMPDIR", "/dev/shm");
    shm = std::make_unique<testing::TempDir>();
  }
  std::vector<std::string> files = {dir_.Win("SUB\\A.DLL"), dir_.Win("b.ini")};
  std::vector<std::string> folders = {dir_.Win("sub"), dir_.Win()};
  if (shm) {
    const std::string other = shm->str() + "/c.dll";
    // TempDir gives a native path, while the layer and the lists for the sync take the Windows
    // spelling.
    ASSERT_TRUE(AppendToFile(WindowsPath(other), "c"));
    files.push_back(WindowsPath(other));
    folders.push_back(WindowsPath(shm->str()));
  }
  const struct {
    const char* what;
    std::vector<std::string> files, folders;
    std::string failed;  // empty: all flushed
    int error;
  } cases[] = {
      {"files and folders of every file system", files, folders, "", 0},
      {"names not there are passed over", {dir_.Win("gone.dll")}, {dir_.Win("gone")}, "", 0},
      {"nothing at all", {}, {}, "", 0},
      {"a file named as a folder",
       files,
       {dir_.Win("sub"), dir_.Win("b.ini")},
       dir_.Win("b.ini"),
       ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Success has to clear the old text: an empty name means that all was flushed.
    std::string failed = "left from before";
    errno = 0;
    EXPECT_EQ(SyncFilesAndFolders(c.files, c.folders, failed), c.failed.empty());
    EXPECT_EQ(failed, c.failed);
    // Errno is checked for failures only, as a successful call may leave any value in it.
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  // Every name is offered to the hook in order, files first, up to the one that fails.
  std::vector<std::string> seen;
  // Records each path offered and fails the first folder. The comparison with folders[0] works
  // because the hook sees the name as the caller wrote it, here sub and not Sub.
  SetFaultHook([&](const FsCall& call) {
    seen.emplace_back(call.path);
    return call.operation == FsOperation::kSync && call.path == folders[0] ? EIO : 0;
  });
  std::string failed;
  EXPECT_FALSE(SyncFilesAndFolders(files, folders, failed));
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(failed, folders[0]);
  // Expected are all the files and then the first folder. The folders after it must not appear,
  // since the call stops at the failure.
  std::vector<std::string> expected = files;
  expected.push_back(folders[0]);
  EXPECT_EQ(seen, expected);
}

TEST_F(FileSystemTest, OutputFileWritesTruncatesAndStampsTheFile) {
  dir_.Write("part.~new", "a much longer earlier content");
  OutputFile file;
  // Opening finds part.~new in another letter case and empties it; any rest of the long earlier
  // text would show in the final content.
  ASSERT_TRUE(file.Open(dir_.Win("PART.~NEW")));
  EXPECT_TRUE(file.Write("abc"));
  EXPECT_TRUE(file.Write("defgh"));
  // Eight bytes have been written, abcdefgh; the cut to 6 leaves abcdef.
  EXPECT_TRUE(file.SetSize(6));
  EXPECT_TRUE(file.SetModificationTime(kTime / 1000000000, 0));
  // The open file passes to the new object and the old one holds nothing, so the file is closed
  // once, through moved.
  OutputFile moved = std::move(file);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(moved.Close());
  EXPECT_EQ(dir_.Read("part.~new"), "abcdef");
  // Dividing and multiplying again drops the nanoseconds: 1700000000000000000, the time set above
  // with 0 for the rest.
  EXPECT_EQ(dir_.MTimeNs("part.~new"), kTime / 1000000000 * 1000000000);
  errno = 0;
  // After Close the object refuses to write with EBADF, as the system does for a closed
  // descriptor.
  EXPECT_FALSE(moved.Write("late"));
  EXPECT_EQ(errno, EBADF);
}

// The hook is asked before any work, so a refused operation must leave both files with their
// content and time. Tests can therefore fail a step without having to repair the folder.
TEST_F(FileSystemTest, FaultHookFailsOperationsBeforeTheyTouchAnything) {
  dir_.Write("a.dll", "old", kTime);
  dir_.Write("a.dll.~new", "new", kTime);
  std::vector<std::string> seen;
  // Refuses all that comes and records source and target, joined by ">", for the checks below.
  SetFaultHook([&](const FsCall& call) {
    seen.push_back(std::string(call.path) + ">" + std::string(call.to));
    return EBUSY;
  });
  const std::string a = dir_.Win("A.DLL");
  EXPECT_FALSE(RenameNoReplace(a, a + ".~del"));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(CopyFileKeepingTime(a + ".~new", a + ".~tmp"));
  EXPECT_FALSE(DeleteFile(a));
  EXPECT_FALSE(SetArchiveAttributeOnly(a));
  EXPECT_FALSE(SetModificationTime(a, 0, 0));
  EXPECT_FALSE(ForceDirectories(dir_.Win("new")));
  EXPECT_FALSE(SyncFileSystem(a));
  EXPECT_FALSE(AppendToFile(a, "x"));
  OutputFile out;
  EXPECT_FALSE(out.Open(a + ".~out"));
  // The hook gets A.DLL as the caller wrote it, not the a.dll found on the disk.
  EXPECT_EQ(seen.front(), a + ">" + a + ".~del");
  // Nine operations, nine questions: each asks once and gives up at the first refusal, the copy
  // included.
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_EQ(dir_.Snapshot(), (std::map<std::string, ScratchFolder::FileState>{
                                 {"a.dll", {"old", kTime}}, {"a.dll.~new", {"new", kTime}}}));

  // The same rename succeeds once the hook is gone, so nothing but the hook had stopped it.
  SetFaultHook({});
  EXPECT_TRUE(RenameNoReplace(a, a + ".~del"));
}

// The user reads the Russian text of a common failure; the system's own text is the log detail.
// A rarer failure keeps the system's text in the message and has no detail.
TEST(RaiseLastOSError, CarriesTheUsersTextTheSystemsDetailAndTheCode) {
  // A context, where given, stands before the text and is joined to it by a full stop. EACCES and
  // EROFS share one text for the user and can be told apart by the detail alone; EIO has no text
  // of its own, so its detail is empty.
  struct Case {
    int error;
    const char* context;
    const char* message;
    const char* detail;
  } cases[] = {
      {ENOENT, "", "Файл или папка не найдены", "No such file or directory"},
      {EACCES, "Не удалось прочитать папку \"C:\\x\"",
       "Не удалось прочитать папку \"C:\\x\". Доступ запрещён", "Permission denied"},
      {ENOSPC, "", "Недостаточно места на диске", "No space left on device"},
      {EROFS, "", "Доступ запрещён", "Read-only file system"},
      {EIO, "", "Input/output error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Set right before the call, because RaiseLastOSError takes the code from errno and anything
    // in between could change it.
    errno = c.error;
    // The result is empty when the expected error did not come; that failure is already reported,
    // and there is no object to look into.
    if (const auto e = ExpectError<OleSysError>([&] { RaiseLastOSError(c.context); }, c.message)) {
      EXPECT_EQ(e->LogDetail(), c.detail);
      EXPECT_EQ(e->ErrorCode(), HResultFromErrno(c.error));
    }
  }
}

// A client folder whose links lead out (absolutely, relatively, as the last component) and stay
// inside (relatively, absolutely), beside a folder outside that must never change.
class ConfinedFolderTest : public FileSystemTest {
 protected:
  ConfinedFolderTest() {
    outside_.Write("victim.dll", "precious", kTime);
    ::chmod((outside_.Native() + "/victim.dll").c_str(), 0444);
    dir_.Write("Sub/a.dll", "a", kTime);
    // The last component of the outside folder's path. The relative link ../name leads there only
    // because both scratch folders lie in the same parent folder.
    const std::string outside_name = outside_.Native().substr(outside_.Native().rfind('/') + 1);
    Link(outside_.Native(), "Out");
    Link("../" + outside_name, "Up");
    Link(outside_.Native() + "/victim.dll", "link.dll");
    Link("Sub", "In");
    Link(dir_.Native() + "/Sub", "AbsIn");
    // A link to itself, which can never be resolved and gives ELOOP.
    Link("Loop", "Loop");
    source_.Write("new.dll", "new", kTime);
  }
  // A function of its own because ASSERT needs a void function, which a constructor is not. The
  // target is stored as written: it need not exist, and a relative one counts from dir_.
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (dir_.Native() + "/" + name).c_str()), 0);
  }
  // Content and time of all that lies outside, to be compared as a whole, so that an added file
  // shows as well as a changed one.
  std::map<std::string, ScratchFolder::FileState> Outside() const { return outside_.Snapshot(); }
  // Permissions are checked apart from the snapshot, whose entries hold content and time only.
  mode_t OutsideMode() const {
    struct stat st {};
    ::stat((outside_.Native() + "/victim.dll").c_str(), &st);
    return st.st_mode & 0777;
  }

  ScratchFolder outside_;
  // Also outside dir_, yet copies out of it are allowed under the confinement, as it is changes
  // that must stay inside.
  ScratchFolder source_;
};

// What counts is where the folders on the way lead. The last component may itself be a link
// leading out, as link.dll is, since that entry lies inside; names not there yet are inside too.
TEST_F(ConfinedFolderTest, NamesTellWhetherTheyStayInside) {
  const struct {
    const char* name;
    bool inside;
    int error;
  } cases[] = {
      {"Sub\\a.dll", true, 0},      {"sub\\A.DLL", true, 0},       {"In\\x.dll", true, 0},
      {"AbsIn\\x.dll", true, 0},    {"Missing\\Deep\\x", true, 0}, {"link.dll", true, 0},
      {"Out\\x.dll", false, EXDEV}, {"OUT\\x.dll", false, EXDEV},  {"Up\\victim.dll", false, EXDEV},
      {"Loop\\x", false, ELOOP},
  };
  // The answer must be the same whether or not a confinement is in force.
  for (bool confined : {false, true}) {
    std::unique_ptr<ConfinedFolder> scope;
    // Held by pointer so that the confinement is made in the second round only and ends with it.
    if (confined) scope = std::make_unique<ConfinedFolder>(dir_.Win());
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (confined ? " (confined)" : ""));
      errno = 0;
      EXPECT_EQ(StaysInsideFolder(dir_.Win(), dir_.Win(c.name)), c.inside);
      if (!c.inside) {
        EXPECT_EQ(errno, c.error);
      }
    }
  }
}

TEST_F(ConfinedFolderTest, ChangesNeverPassThroughALinkThatLeadsOut) {
  const std::string source = source_.Win("new.dll");
  {
    // In force until the end of the block; the checks after it run without confinement.
    ConfinedFolder confined(dir_.Win());
    ASSERT_TRUE(confined.IsOpen());
    // One link is absolute and one relative, and both lead to the same outside folder.
    for (const std::string way : {"Out", "Up"}) {
      SCOPED_TRACE(way);
      const std::string victim = dir_.Win(way + "\\victim.dll");
      OutputFile out;
      errno = 0;
      EXPECT_FALSE(out.Open(dir_.Win(way + "\\created.dll")));
      EXPECT_EQ(errno, EXDEV);
      EXPECT_FALSE(out.Open(victim));
      EXPECT_FALSE(CopyFileKeepingTime(source, victim));
      EXPECT_FALSE(CopyFileKeepingTime(source, dir_.Win(way + "\\copied.dll")));
      EXPECT_FALSE(AppendToFile(victim, "x"));
      EXPECT_FALSE(RenameNoReplace(victim, victim + ".~del"));
      // The source is inside and only the target leads out; the rename must look at both ends. The
      // exchange below is tried in both orders for the same reason.
      EXPECT_FALSE(RenameNoReplace(dir_.Win("Sub\\a.dll"), dir_.Win(way + "\\a.dll")));
      EXPECT_FALSE(DeleteFile(victim));
      EXPECT_FALSE(SetArchiveAttributeOnly(victim));
      EXPECT_FALSE(SetModificationTime(victim, 0, 0));
      EXPECT_FALSE(AddExecutePermissionsOf(source, victim));
      EXPECT_FALSE(ForceDirectories(dir_.Win(way + "\\New")));
      EXPECT_FALSE(ExchangeFiles(victim, dir_.Win("Sub\\a.dll")));
      EXPECT_FALSE(ExchangeFiles(dir_.Win("Sub\\a.dll"), victim));
      EXPECT_FALSE(CopyFileToNew(source, dir_.Win(way + "\\copied.dll")));
      EntryStatus status;
      errno = 0;
      // Even asking about an entry is refused on such a path, rather than answered as if it did
      // not exist.
      EXPECT_FALSE(GetEntryStatus(victim, status));
      EXPECT_EQ(errno, EXDEV);
    }
    // A link as the last component: written through only when it leads inside; renamed, freed of
    // attributes and deleted as an entry of its own.
    const std::string link = dir_.Win("link.dll");
    // link.dll is an entry inside, but writing or stamping goes to its target outside. The calls
    // that follow concern the entry alone and so succeed, with the target's mode still 0444 at the
    // end.
    EXPECT_FALSE(CopyFileKeepingTime(source, link));
    EXPECT_FALSE(SetModificationTime(link, 0, 0));
    EXPECT_TRUE(SetArchiveAttributeOnly(link));
    EXPECT_TRUE(RenameNoReplace(link, link + ".~del"));
    EXPECT_TRUE(DeleteFile(link + ".~del"));

    // Links that stay inside keep working, whether relative or absolute.
    EXPECT_TRUE(CopyFileKeepingTime(source, dir_.Win("In\\b.dll")));
    // In and AbsIn both lead to Sub, so the b.dll copied through one is found through the other
    // and ends up as Sub/c.dll.
    EXPECT_TRUE(RenameNoReplace(dir_.Win("AbsIn\\b.dll"), dir_.Win("AbsIn\\c.dll")));
    EXPECT_TRUE(ForceDirectories(dir_.Win("In\\Deep")));
    EXPECT_TRUE(SetModificationTime(dir_.Win("AbsIn\\c.dll"), kTime / 1000000000, 0));
    EXPECT_TRUE(DeleteFile(dir_.Win("In\\a.dll")));
  }
  // One file with its old content and time: nothing was created, changed or removed outside.
  EXPECT_EQ(Outside(),
            (std::map<std::string, ScratchFolder::FileState>{{"victim.dll", {"precious", kTime}}}));
  EXPECT_EQ(OutsideMode(), 0444u);
  EXPECT_FALSE(dir_.Exists("link.dll"));
  EXPECT_EQ(dir_.Read("Sub/c.dll"), "new");
  EXPECT_FALSE(dir_.Exists("Sub/a.dll"));
  EXPECT_TRUE(DirectoryExists(dir_.Win("Sub\\Deep")));

  // Without the confinement the layer resolves names as before.
  OutputFile out;
  // The same name that was refused above now opens, so the refusals came from the confinement and
  // not from the links as such.
  EXPECT_TRUE(out.Open(dir_.Win("Out\\created.dll")));
  EXPECT_TRUE(outside_.Exists("created.dll"));
}

// Where no link may be followed at all, a link inside is refused as well, and a link as the last
// component is an entry of its own that is never opened.
TEST_F(ConfinedFolderTest, WithoutLinksEveryLinkOnTheWayIsRefused) {
  // A hard link, not a symbolic one: Sub/a.dll and two.dll are now two names of one file, whose
  // link count is 2.
  ASSERT_EQ(::link((dir_.Native() + "/Sub/a.dll").c_str(), (dir_.Native() + "/two.dll").c_str()),
            0);
  dir_.Write("Sub/b.dll", "b", kTime);
  ConfinedFolder confined(dir_.Win(), ConfinedFolder::Links::kNone);
  ASSERT_TRUE(confined.IsOpen());
  for (const char* way : {"In", "AbsIn", "Out"}) {
    SCOPED_TRACE(way);
    const std::string through = dir_.Win(std::string(way) + "\\a.dll");
    EntryStatus status;
    errno = 0;
    EXPECT_FALSE(GetEntryStatus(through, status));
    // Either code will do, as a link may be refused for being one or for leading out.
    EXPECT_TRUE(errno == ELOOP || errno == EXDEV) << errno;
    EXPECT_FALSE(ExchangeFiles(through, dir_.Win("Sub\\b.dll")));
    EXPECT_FALSE(RenameNoReplace(through, through + ".~del"));
    EXPECT_FALSE(DeleteFile(through));
    EXPECT_FALSE(OpenEntryForReading(through));
  }
  EXPECT_FALSE(OpenEntryForReading(dir_.Win("link.dll")));
  EXPECT_EQ(errno, ELOOP);
  // What an entry itself is, the link not followed.
  const struct {
    const char* name;
    bool exists, is_link, is_regular;
    std::uint64_t links;
    // Whether IsOwnPlainFile accepts the entry: it must be a regular file of the user's with a
    // single name. A change to a file with a second name would show under that name too.
    bool own_plain;
  } cases[] = {
      {"Sub\\b.dll", true, false, true, 1, true},
      {"sub\\B.DLL", true, false, true, 1, true},
      {"two.dll", true, false, true, 2, false},  // a second name of Sub\a.dll
      {"link.dll", true, true, false, 1, false},
      {"missing.dll", false, false, false, 0, false},
      {"Missing\\x.dll", false, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryStatus status;
    // A missing entry, or even a missing folder on the way, is a successful answer with exists
    // false and a link count of 0; only a refused path makes the call fail.
    ASSERT_TRUE(GetEntryStatus(dir_.Win(c.name), status));
    EXPECT_EQ(status.exists, c.exists);
    EXPECT_EQ(status.is_link, c.is_link);
    EXPECT_EQ(status.is_regular, c.is_regular);
    EXPECT_EQ(status.links, c.links);
    EXPECT_EQ(IsOwnPlainFile(status), c.own_plain);
  }
  // Only root may give a file to another user, so the check on ownership runs for root alone.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir_.Native() + "/Sub/b.dll").c_str(), 65534, 65534), 0);
    EntryStatus status;
    ASSERT_TRUE(GetEntryStatus(dir_.Win("Sub\\b.dll"), status));
    EXPECT_FALSE(status.owned_by_user);
    EXPECT_FALSE(IsOwnPlainFile(status));
  }
  // Inside the folder, without links, the exchange swaps the two entries.
  EXPECT_TRUE(ExchangeFiles(dir_.Win("Sub\\a.dll"), dir_.Win("Sub\\b.dll")));
  // The contents have changed places under the two names, with no moment needed where either is
  // missing.
  EXPECT_EQ(dir_.Read("Sub/a.dll"), "b");
  EXPECT_EQ(dir_.Read("Sub/b.dll"), "a");
  EXPECT_EQ(Outside(),
            (std::map<std::string, ScratchFolder::FileState>{{"victim.dll", {"precious", kTime}}}));
}

// A new file is never made over an entry that exists: not over a file in another letter case, nor
// through a link, even one that leads nowhere.
TEST_F(FileSystemTest, NewFilesAreCreatedOnlyWhereNothingIsThere) {
  dir_.Write("src.dll", "content", kTime);
  ::chmod((dir_.Native() + "/src.dll").c_str(), 0750);
  dir_.Write("Taken.dll", "taken", kTime);
  ASSERT_EQ(::symlink((dir_.Native() + "/nowhere").c_str(), (dir_.Native() + "/dangling").c_str()),
            0);
  // The first name is taken in another letter case. The second looks free to a check that follows
  // links, and creating through it would make the file nowhere.
  for (const char* name : {"taken.dll", "dangling"}) {
    SCOPED_TRACE(name);
    errno = 0;
    EXPECT_FALSE(CopyFileToNew(dir_.Win("src.dll"), dir_.Win(name)));
    EXPECT_EQ(errno, EEXIST);
    OutputFile out;
    EXPECT_FALSE(out.OpenNew(dir_.Win(name), OutputFile::Access::kAsNewFile));
    EXPECT_EQ(errno, EEXIST);
  }
  EXPECT_EQ(dir_.Read("Taken.dll"), "taken");
  EXPECT_FALSE(dir_.Exists("nowhere"));

  ASSERT_TRUE(CopyFileToNew(dir_.Win("src.dll"), dir_.Win("copy.dll")));
  EXPECT_EQ(dir_.Read("copy.dll"), "content");
  EXPECT_EQ(dir_.MTimeNs("copy.dll"), kTime);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.Native() + "/copy.dll").c_str(), &st), 0);
  // CopyFileToNew passes on the source's permissions, whereas the two files below get theirs from
  // the kind of access asked for.
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // A new file of the client gets the permissions of any new file; a private one its owner's.
  const mode_t mask = ::umask(022);
  // With the mask 022 a common new file gets 0666 without the bits 022, which is 0644. The one
  // opened with the default access stays at 0600.
  OutputFile shared, owner;
  EXPECT_TRUE(shared.OpenNew(dir_.Win("shared.dll"), OutputFile::Access::kAsNewFile));
  EXPECT_TRUE(owner.OpenNew(dir_.Win("owner.dll")));
  ::umask(mask);
  // The old mask is back before the first ASSERT that could leave the test early, as the mask
  // belongs to the whole process.
  ASSERT_EQ(::stat((dir_.Native() + "/shared.dll").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_.Native() + "/owner.dll").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileSystemTest, ListingCacheReadsAFolderOnceAndFollowsTheLayersChanges) {
  dir_.Write("Sub/A.dll", "a");
  ScratchFolder other;
  other.Write("X.ini", "x");
  const std::string sub = dir_.Win("Sub\\");
  // Works from here to the end of the test, for dir_ and what lies below it. Changes made through
  // the layer have to update the listings held, since a folder already read is not read again.
  FolderListingCache cache(dir_.Win());
  EXPECT_EQ(ResolvePath(sub + "a.DLL"), sub + "A.dll");
  EXPECT_EQ(cache.FoldersRead(), 1);

  OutputFile out;
  ASSERT_TRUE(out.Open(sub + "New.txt"));
  out.Close();
  // New.txt was created after Sub had been read, so it can be found only if Open entered it in the
  // cache.
  EXPECT_EQ(ResolvePath(sub + "NEW.TXT"), sub + "New.txt");
  ASSERT_TRUE(RenameNoReplace(sub + "new.txt", sub + "Renamed.txt"));
  EXPECT_EQ(ResolvePath(sub + "renamed.TXT"), sub + "Renamed.txt");
  // The rename has to take out the old name as well as enter the new one.
  EXPECT_FALSE(FileExists(sub + "NEW.txt"));
  ASSERT_TRUE(CopyFileKeepingTime(sub + "A.dll", sub + "Copy.dll"));
  EXPECT_TRUE(FileExists(sub + "COPY.DLL"));
  // A name in another letter case is still the same file, so it is never created twice.
  EXPECT_FALSE(RenameNoReplace(sub + "Copy.dll", sub + "a.DLL"));
  EXPECT_EQ(errno, EEXIST);
  ASSERT_TRUE(DeleteFile(sub + "a.dll"));
  EXPECT_FALSE(FileExists(sub + "A.DLL"));
  ASSERT_TRUE(ForceDirectories(sub + "Deep\\Er"));
  EXPECT_EQ(ResolvePath(sub + "DEEP\\er\\x"), sub + "Deep\\Er\\x");
  ASSERT_TRUE(RemoveDir(sub + "deep\\ER"));
  EXPECT_FALSE(DirectoryExists(sub + "Deep\\Er"));
  EXPECT_TRUE(AppendToFile(sub + "Log.txt", "x"));
  EXPECT_TRUE(FileExists(sub + "LOG.TXT"));
  // Sub, Deep and Er once each; a folder outside is read at every look-up, as without the cache.
  EXPECT_EQ(cache.FoldersRead(), 3);
  // This folder lies outside the cached one: the name is still resolved, and the count stays at 3.
  EXPECT_EQ(ResolvePath(other.Win("x.INI")), other.Win("X.ini"));
  EXPECT_EQ(cache.FoldersRead(), 3);
}

// The cache knows folders by the spellings it saw them under: a folder that moves away or is
// swapped for another leaves them, a file that a replacing rename or a unique name puts in place is
// known at once.
TEST_F(FileSystemTest, ListingCacheFollowsFoldersThatMoveAndFilesPutInPlace) {
  dir_.Write("Sub/A/a.txt", "a");
  dir_.Write("Sub/B/b.txt", "b");
  const std::string sub = dir_.Win("Sub\\");
  FolderListingCache cache(dir_.Win());
  // Both folders are read now, so the cache holds a listing for A and one for B before they change
  // places.
  EXPECT_EQ(ResolvePath(sub + "A\\A.TXT"), sub + "A\\a.txt");
  EXPECT_EQ(ResolvePath(sub + "B\\B.TXT"), sub + "B\\b.txt");

  ASSERT_TRUE(ExchangeFiles(sub + "A", sub + "B"));
  EXPECT_EQ(ResolvePath(sub + "A\\B.TXT"), sub + "A\\b.txt");
  EXPECT_EQ(ResolvePath(sub + "B\\A.TXT"), sub + "B\\a.txt");
  // A listing still kept under the old spelling would claim that a.txt is here.
  EXPECT_FALSE(FileExists(sub + "A\\a.txt"));

  ASSERT_TRUE(RenameNoReplace(sub + "A", sub + "C"));
  // A new folder takes the name of one that moved away. With the old listing still tied to A,
  // B.TXT would wrongly resolve to b.txt.
  ASSERT_TRUE(ForceDirectories(sub + "A"));
  EXPECT_EQ(ResolvePath(sub + "A\\B.TXT"), sub + "A\\B.TXT");  // the new folder is empty
  EXPECT_EQ(ResolvePath(sub + "c\\B.txt"), sub + "C\\b.txt");

  std::string draft;
  ASSERT_TRUE(CreateUniqueFile(sub + "draft", draft));
  // Only the part after the folder is put in capitals; finding the draft again shows that the
  // cache learnt the generated name.
  EXPECT_EQ(ResolvePath(sub + UpperCase(draft.substr(sub.size()))), draft);
  ASSERT_TRUE(RenameReplacing(draft, sub + "Final.ini"));
  EXPECT_TRUE(FileExists(sub + "FINAL.INI"));
  // The replacing rename also removes the draft's old name from the cache.
  EXPECT_FALSE(FileExists(draft));
}

TEST_F(FileSystemTest, FolderLockIsExclusiveUntilUnlocked) {
  // Two objects in one process must shut each other out, just as two programs would.
  FolderLock first, second;
  EXPECT_EQ(first.TryLock(dir_.Win()), FolderLock::Result::kLocked);
  // kBusy means that another holder has the lock; kFailed, further down, that it could not be
  // tried at all, with the reason in errno.
  EXPECT_EQ(second.TryLock(dir_.Win()), FolderLock::Result::kBusy);
  EXPECT_FALSE(second.IsLocked());
  first.Unlock();
  EXPECT_EQ(second.TryLock(dir_.Win()), FolderLock::Result::kLocked);
  EXPECT_TRUE(dir_.Snapshot().empty());  // nothing shows in the folder
  errno = 0;
  EXPECT_EQ(first.TryLock(dir_.Win("missing")), FolderLock::Result::kFailed);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace sarnol::fs
