/*
 * Exercises the file layer on real files in a scratch folder. The tests lay out files through
 * dir_, call the layer with Windows-style paths in varying letter case, then look at the disk by
 * exact name through the same helper or plain POSIX calls. Failing calls return false with the
 * reason in errno, which is often cleared beforehand so that an old value cannot pass for the
 * expected one. The fault hook is state outside the test object, so the fixture resets it between
 * tests.
 */
#include "client/platform/os/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/hresult.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/temp_dir.h"

namespace sarnol::fs {
namespace {

using testing::ScratchFolder;

// Kept as one count of nanoseconds and split where the layer wants two numbers: kTime / 1000000000
// is 1700000000 seconds and kTime % 1000000000 is 123456789 nanoseconds.
constexpr std::int64_t kTime = 1700000000123456789;  // 2023-11-14, with nanoseconds

// Removes the fault hook when a test ends, whatever happens.
class FileSystemTest : public ::testing::Test {
 protected:
  // A hook may capture locals of the test by reference, so it must not outlive the test. This body
  // runs before dir_ is destroyed, so the hook is also gone by the time the folder is.
  ~FileSystemTest() override { SetFaultHook({}); }
  ScratchFolder dir_;
};

// Both a.dll and A.DLL exist here, so an exact match has to win over one that differs in case.
// This needs a case-sensitive file system.
TEST_F(FileSystemTest, ResolvePathPrefersExactNamesAndKeepsTheRest) {
  dir_.Write("Reports/a.dll", "lower");
  dir_.Write("Reports/A.DLL", "upper");
  dir_.Write("Reports/Отчёт.fr3", "ru");
  dir_.Write("x.ini", "x");
  const std::string root = dir_.Win();
  const struct {
    // Components found on disk take the spelling they have there, and what is not found stays as
    // given: reports\New\B.dll becomes Reports\New\B.dll because New does not exist. The ОТЧЁТ.FR3
    // row shows that case is ignored beyond ASCII too.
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

TEST_F(FileSystemTest, NamesDifferingInCaseAreOneFile) {
  dir_.Write("Sub/Client.INI", "ini");
  EXPECT_TRUE(FileExists(dir_.Win("sub\\client.ini")));
  EXPECT_TRUE(DirectoryExists(dir_.Win("SUB")));
  // The kind of entry counts as well as its name: a folder is no file, and a file is no folder.
  EXPECT_FALSE(FileExists(dir_.Win("SUB")));
  EXPECT_FALSE(DirectoryExists(dir_.Win("sub\\client.ini")));
  EXPECT_EQ(ReadFileBytes(dir_.Win("SUB\\CLIENT.ini")), "ini");
  EXPECT_TRUE(ForceDirectories(dir_.Win("SUB\\New\\Deeper")));
  EXPECT_TRUE(dir_.Exists("Sub/New/Deeper"));
  // Exists matches letter case exactly, so this shows that the new folders went into Sub and no
  // second folder SUB was made beside it.
  EXPECT_FALSE(dir_.Exists("SUB"));
  EXPECT_TRUE(AppendToFile(dir_.Win("sub\\CLIENT.INI"), "+"));
  EXPECT_EQ(dir_.Read("Sub/Client.INI"), "ini+");
}

TEST_F(FileSystemTest, ListFolderGivesFilesAndSubfoldersWithSizeAndTime) {
  dir_.Write("a.dll", "12345", kTime);
  dir_.Write(".hidden", "", kTime + 1);
  dir_.Write("Sub/inner.txt", "x");
  // A pipe and a link that leads nowhere are neither files nor folders, so both listings must
  // leave them out: five entries on disk give three results.
  ASSERT_EQ(::mkfifo((dir_.Native() + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_.Native() + "/dangling").c_str()), 0);

  // The leftover element proves that the listing replaces the contents of the vector instead of
  // adding to them.
  std::vector<FolderEntry> entries{FolderEntry{"stale"}};
  ASSERT_TRUE(ListFolder(dir_.Win(), entries));
  // A folder is read in no fixed order. Sorted by bytes, '.' comes before 'S' and 'S' before 'a',
  // which gives the indexes used below.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, ".hidden");
  // The time was kTime + 1, so 123456789 + 1: a time rounded to microseconds or seconds would fail
  // here.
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
  // A failed listing must also empty the vector, or the caller could take the entry left from SUB
  // for a result.
  EXPECT_TRUE(entries.empty());

  // The names alone: the same entries, a link to a file among them as a file.
  ASSERT_EQ(::symlink("a.dll", (dir_.Native() + "/link.dll").c_str()), 0);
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
  // A.DLL is no entry on disk, so a plain rename to it would succeed and leave two names for what
  // counts as one file. The refusal has to come from a lookup that ignores case.
  for (const char* target : {"a.dll", "A.DLL"}) {
    SCOPED_TRACE(target);
    errno = 0;
    EXPECT_FALSE(RenameNoReplace(dir_.Win("new.dll"), dir_.Win(target)));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(dir_.Read("a.dll"), "old");
    EXPECT_EQ(dir_.Read("new.dll"), "new");
  }
  EXPECT_TRUE(RenameNoReplace(dir_.Win("NEW.DLL"), dir_.Win("b.dll")));
  EXPECT_EQ(dir_.Read("b.dll"), "new");
  EXPECT_FALSE(dir_.Exists("new.dll"));
  // A change of letter case alone renames the entry itself.
  EXPECT_TRUE(RenameNoReplace(dir_.Win("b.dll"), dir_.Win("B.DLL")));
  EXPECT_TRUE(dir_.Exists("B.DLL"));
  EXPECT_FALSE(dir_.Exists("b.dll"));
  errno = 0;
  EXPECT_FALSE(RenameNoReplace(dir_.Win("missing"), dir_.Win("c.dll")));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileSystemTest, RenameReplacingTakesTheNamedEntryExactly) {
  dir_.Write("private.new", "ours");
  dir_.Write("elsewhere.dll", "theirs");
  ASSERT_EQ(::symlink((dir_.Native() + "/elsewhere.dll").c_str(),
                      (dir_.Native() + "/private.dll").c_str()),
            0);
  // With this file present, a target looked up without regard to case could hit the wrong entry.
  dir_.Write("PRIVATE.DLL", "other case");
  // The link is replaced, never written through; the name of another letter case stays.
  EXPECT_TRUE(RenameReplacing(dir_.Win("private.new"), dir_.Win("private.dll")));
  struct stat st {};
  // lstat looks at the entry itself. stat would follow a link that was still there and report a
  // regular file just the same.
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
  // The hook returns the errno value to fail with, or 0 to let the call go on, so here renames
  // alone fail.
  SetFaultHook([](const FsCall& call) { return call.operation == FsOperation::kRename ? EIO : 0; });
  errno = 0;
  EXPECT_FALSE(RenameReplacing(dir_.Win("private.dll"), dir_.Win("x.dll")));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(dir_.Exists("private.dll"));
}

TEST_F(FileSystemTest, CreateUniqueFileMakesAFreshPrivateFile) {
  const std::string prefix = dir_.Win("servintf.dll.");
  std::string first, second;
  ASSERT_TRUE(CreateUniqueFile(prefix, first));
  ASSERT_TRUE(CreateUniqueFile(prefix, second));
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    SCOPED_TRACE(path);
    // The name is the given prefix plus six characters, which differ between the two calls.
    ASSERT_EQ(path.size(), prefix.size() + 6);
    EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0);
    struct stat st {};
    // The layer hands back a path in the caller's form, so it is converted before going to a POSIX
    // call.
    ASSERT_EQ(::lstat(NativePath(path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A failure names the file that was tried.
  std::string tried;
  errno = 0;
  EXPECT_FALSE(CreateUniqueFile(dir_.Win("missing\\a."), tried));
  EXPECT_EQ(errno, ENOENT);
  // The six added characters cannot be foretold, so the prefix alone is compared.
  EXPECT_EQ(tried.compare(0, dir_.Win("missing\\a.").size(), dir_.Win("missing\\a.")), 0);
}

TEST_F(FileSystemTest, CopyKeepsContentModeAndTimeAndReplacesTheTarget) {
  // 17 bytes over 3 MiB, so a copy made in blocks of a power of two ends with a short one.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats after 251 bytes, a prime that does not line up with such blocks, so a
  // block that is lost, repeated or misplaced changes the content. It starts 0, 138, 25.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  dir_.Write("src/big.bin", big, kTime);
  ASSERT_EQ(::chmod((dir_.Native() + "/src/big.bin").c_str(), 0750), 0);
  dir_.Write("dst/BIG.BIN", "older and longer content than nothing");
  // A target without write permission must not stop the copy, and its 0444 must give way to the
  // 0750 of the source.
  ASSERT_EQ(::chmod((dir_.Native() + "/dst/BIG.BIN").c_str(), 0444), 0);

  ASSERT_TRUE(CopyFileKeepingTime(dir_.Win("src\\big.bin"), dir_.Win("DST\\big.bin")));
  EXPECT_FALSE(dir_.Exists("dst/big.bin"));  // the existing BIG.BIN is the one file
  EXPECT_EQ(dir_.Read("dst/BIG.BIN"), big);
  EXPECT_EQ(dir_.MTimeNs("dst/BIG.BIN"), kTime);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.Native() + "/dst/BIG.BIN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // With no bytes to copy, the target must still be created and given the time.
  dir_.Write("empty", "", kTime);
  ASSERT_TRUE(CopyFileKeepingTime(dir_.Win("empty"), dir_.Win("empty.~new")));
  EXPECT_EQ(dir_.Read("empty.~new"), "");
  EXPECT_EQ(dir_.MTimeNs("empty.~new"), kTime);
}

TEST_F(FileSystemTest, CopyAcrossFileSystemsKeepsContentAndTime) {
  struct stat shm {
  }, scratch{};
  // Without a second device the test would repeat the ordinary copy and prove nothing, so it is
  // skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.Native().c_str(), &scratch) != 0 ||
      shm.st_dev == scratch.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // Must be set before the next folder is made, as that is what puts it on the other file system.
  // Being declared first, it is also undone after that folder is removed.
  testing::ScopedEnv tmp("TMPDIR", "/dev/shm");
  ScratchFolder other;  // the kernel cannot copy between the two in place
  std::string content(2 * 1024 * 1024 + 5, 'x');
  // One odd byte among equal ones shows whether the data kept its position.
  content[12345] = 'y';
  dir_.Write("a.bin", content, kTime);
  ASSERT_TRUE(CopyFileKeepingTime(dir_.Win("a.bin"), other.Win("a.bin")));
  EXPECT_EQ(other.Read("a.bin"), content);
  EXPECT_EQ(other.MTimeNs("a.bin"), kTime);
  ASSERT_TRUE(CopyFileKeepingTime(other.Win("A.BIN"), dir_.Win("b.bin")));
  EXPECT_EQ(dir_.Read("b.bin"), content);
}

TEST_F(FileSystemTest, FailedCopiesLeaveNoTargetAndKeepTheSource) {
  dir_.Write("a.dll", "content", kTime);
  ASSERT_TRUE(ForceDirectories(dir_.Win("folder")));
  // Each row pairs a source and a target with the errno expected. In the A.DLL row both names mean
  // one file, so opening the target for writing could empty the source. The check of a.dll after
  // each row guards against that.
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
    EXPECT_FALSE(dir_.Exists("copy"));
    EXPECT_EQ(dir_.Read("a.dll"), "content");
  }
}

TEST_F(FileSystemTest, DeleteRemoveAttributesAndTimes) {
  dir_.Write("Sub/ro.dll", "x");
  ASSERT_EQ(::chmod((dir_.Native() + "/Sub/ro.dll").c_str(), 0444), 0);
  EXPECT_TRUE(IsReadOnly(dir_.Win("sub\\RO.DLL")));
  EXPECT_TRUE(SetArchiveAttributeOnly(dir_.Win("sub\\RO.DLL")));
  EXPECT_FALSE(IsReadOnly(dir_.Win("sub\\RO.DLL")));
  // A missing file counts as not read-only; the question itself does not fail.
  EXPECT_FALSE(IsReadOnly(dir_.Win("missing")));

  // Five nanoseconds would vanish if the time were rounded anywhere on the way.
  EXPECT_TRUE(SetModificationTime(dir_.Win("SUB\\ro.dll"), kTime / 1000000000, 5));
  FileStatus status;
  ASSERT_TRUE(GetFileStatus(dir_.Win("sub\\ro.dll"), status));
  EXPECT_EQ(status.mtime_sec, kTime / 1000000000);
  EXPECT_EQ(status.mtime_nsec, 5);
  EXPECT_EQ(status.size, 1);
  EXPECT_FALSE(status.is_directory);

  errno = 0;
  // The order matters: the folder still holds ro.dll here, and can be removed once the file is
  // deleted below.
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
  EXPECT_FALSE(DeleteFile(dir_.Win("sub\\ro.dll")));
  EXPECT_EQ(errno, ENOENT);
}

// What is checked is the result: names are found in another letter case, a missing file fails, and
// a file is refused where a folder is meant.
TEST_F(FileSystemTest, SyncCallsReachTheDisk) {
  dir_.Write("Sub/a.dll", "x");
  EXPECT_TRUE(SyncFile(dir_.Win("sub\\A.DLL")));
  EXPECT_TRUE(SyncFolder(dir_.Win("SUB")));
  EXPECT_TRUE(SyncFileSystem(dir_.Win("SUB")));
  EXPECT_FALSE(SyncFile(dir_.Win("missing")));
  EXPECT_FALSE(SyncFolder(dir_.Win("sub\\a.dll")));
}

TEST_F(FileSystemTest, OutputFileWritesTruncatesAndStampsTheFile) {
  dir_.Write("part.~new", "a much longer earlier content");
  OutputFile file;
  ASSERT_TRUE(file.Open(dir_.Win("PART.~NEW")));
  EXPECT_TRUE(file.Write("abc"));
  EXPECT_TRUE(file.Write("defgh"));
  // Opening dropped the earlier content, and the two writes follow each other to make the 8 bytes
  // abcdefgh. Cutting to 6 leaves abcdef.
  EXPECT_TRUE(file.SetSize(6));
  // Set after the writes, since a later write would give the file the current time. Closing must
  // keep it.
  EXPECT_TRUE(file.SetModificationTime(kTime / 1000000000, 0));
  // The move hands over the open file, so the old object no longer counts as open and one Close
  // through the new one ends it.
  OutputFile moved = std::move(file);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(moved.Close());
  EXPECT_EQ(dir_.Read("part.~new"), "abcdef");
  // Dividing and multiplying again drops the nanoseconds, as the time was set with 0 of them.
  EXPECT_EQ(dir_.MTimeNs("part.~new"), kTime / 1000000000 * 1000000000);
  errno = 0;
  EXPECT_FALSE(moved.Write("late"));
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FileSystemTest, FaultHookFailsOperationsBeforeTheyTouchAnything) {
  dir_.Write("a.dll", "old", kTime);
  dir_.Write("a.dll.~new", "new", kTime);
  std::vector<std::string> seen;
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
  // The hook sees the paths as the caller gave them, here A.DLL although the disk has a.dll.
  EXPECT_EQ(seen.front(), a + ">" + a + ".~del");
  // Nine calls were made above, so each consulted the hook exactly once, including the copy, which
  // has several steps.
  EXPECT_EQ(seen.size(), 9u);
  // Names, contents and times are compared together, so a time set to 0 or a stray a.dll.~out
  // would show.
  EXPECT_EQ(dir_.Snapshot(), (std::map<std::string, ScratchFolder::FileState>{
                                 {"a.dll", {"old", kTime}}, {"a.dll.~new", {"new", kTime}}}));

  // The same rename now succeeds, so it was the hook that stopped it before.
  SetFaultHook({});
  EXPECT_TRUE(RenameNoReplace(a, a + ".~del"));
}

TEST(RaiseLastOSError, CarriesTheSystemTextAndCode) {
  errno = ENOENT;
  try {
    RaiseLastOSError();
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.Message(), "No such file or directory");
    EXPECT_EQ(e.ErrorCode(), HResultFromErrno(ENOENT));
  }
  errno = EACCES;
  try {
    // The given context comes first, then a full stop and a space, then the system's text for
    // errno, which must still hold the failure when the call is made.
    RaiseLastOSError("Cannot list folder \"C:\\x\"");
    ADD_FAILURE() << "no exception";
  } catch (const EOleSysError& e) {
    EXPECT_EQ(e.Message(), "Cannot list folder \"C:\\x\". Permission denied");
  }
}

}  // namespace
}  // namespace sarnol::fs
