#include "client/updater/3_inventory/file_inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/kernel/codecs/digests.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/exceptions.h"
#include "tests/support/expect_error.h"
#include "tests/support/scratch_folder.h"
#include "tests/updater/file_inventory_fixture.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::ScratchFolder;

// 2023-11-14 22:13:20.123456789 UTC, 2023-11-15 01:13:20.123 in Moscow (TZ set by ctest).
constexpr std::int64_t kTime = 1700000000123456789;
// Nanoseconds in one millisecond, the precision at which file times are compared.
constexpr std::int64_t kMs = 1000000;

std::vector<std::string> Names(const TFilesList& list) {
  std::vector<std::string> names;
  for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
  return names;
}

using testing::FileInventoryTest;

// A mask reaches exactly as deep as it has folder parts: REPORTS\*.FR3 finds z.fr3 but not
// Old\y.fr3. A file matched by two masks is listed twice. The order ignores letter case, and
// reports2\x.fr3 comes before Reports\z.fr3 because the character 2 sorts before the backslash.
TEST_F(FileInventoryTest, MasksSelectFilesOfTheRootAndOfMatchingSubfolders) {
  dir_.Write("a.ini", "1");
  dir_.Write("B.INI", "2");
  dir_.Write("c.dll", "3");
  dir_.Write(".hidden", "4");
  dir_.Write("Forms", "a file named like a folder");
  dir_.Write("Reports/z.fr3", "5");
  dir_.Write("Reports/Old/y.fr3", "6");
  dir_.Write("reports2/x.fr3", "7");
  dir_.Write("Other/a.ini", "8");
  const struct {
    std::vector<std::string> masks;
    std::vector<std::string> expected;
  } cases[] = {
      {{"*.ini"}, {"a.ini", "B.INI"}},
      {{"*.INI", "*.ini"}, {"a.ini", "a.ini", "B.INI", "B.INI"}},
      {{"", "*.dll", ""}, {"c.dll"}},
      {{"REPORTS\\*.FR3"}, {"Reports\\z.fr3"}},
      {{"Reports/Old//*.fr3"}, {"Reports\\Old\\y.fr3"}},
      {{"Reports*\\*.fr3"}, {"reports2\\x.fr3", "Reports\\z.fr3"}},
      {{"Forms\\*.frm"}, {"Forms"}},
      // A folder part matches files of its folder too.
      {{"*\\*.ini"}, {".hidden", "a.ini", "B.INI", "c.dll", "Forms", "Other\\a.ini"}},
      {{"*.*"}, {".hidden", "a.ini", "B.INI", "c.dll", "Forms"}},
      {{"Sub\\*.dll"}, {}},
      {{"\\*.dll"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.masks));
    TFilesList list;
    // Building must discard earlier contents, so this entry may not show up in any result, not
    // even an empty one.
    list.AddData("stale", nullptr);
    EXPECT_EQ(list.BuildFileList(c.masks, dir_.Win()), !c.expected.empty());
    EXPECT_EQ(Names(list), c.expected);
  }
}

TEST_F(FileInventoryTest, ItemsDescribeTheFilesFound) {
  dir_.Write("Reports/Z.fr3", "12345", kTime);
  TFilesList list;
  ASSERT_TRUE(list.BuildFileList({"reports\\*.FR3"}, dir_.Win()));
  ASSERT_EQ(list.Count(), 1);
  const TFileInfo* info = list.GetData(0);
  EXPECT_EQ(list[0], "Reports\\Z.fr3");
  EXPECT_EQ(info->FileName(), "Z.fr3");
  EXPECT_EQ(info->Path(), dir_.Win() + "\\Reports");
  EXPECT_EQ(info->FullPath(), dir_.Win("Reports\\Z.fr3"));
  EXPECT_EQ(info->Size(), 5);
  EXPECT_EQ(info->FileTime(), EncodeDate(2023, 11, 15) + EncodeTime(1, 13, 20, 123));

  // The root may be given in POSIX form and in another letter case.
  std::string upper = dir_.Native();
  upper.replace(upper.find_last_of("/\\") + 1, 3, "CU-");
  EXPECT_TRUE(list.BuildFileList({"Reports\\*.fr3"}, upper));
  EXPECT_EQ(list.GetData(0)->CRC32(), FileCrc32(dir_.Win("Reports\\Z.fr3")));

  std::unique_ptr<TFilesList> built;
  EXPECT_TRUE(TFilesList::BuildFileList({"*\\*.fr3"}, dir_.Win(), built));
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->Count(), 1);
  EXPECT_FALSE(TFilesList::BuildFileList({"*.dll"}, dir_.Win(), built));
  EXPECT_EQ(built, nullptr);
  EXPECT_FALSE(TFilesList::BuildFileList({"*.*"}, dir_.Win("missing"), built));
  EXPECT_EQ(built, nullptr);
}

// All four files hold 9 bytes. b differs from a in content alone, c by a full millisecond, and d
// by half of one: .123456789 becomes .123956789, still millisecond 123.
TEST_F(FileInventoryTest, EqualsComparesSizeAndTimeAndCrcWhenAsked) {
  dir_.Write("a.dll", "content A", kTime);
  dir_.Write("b.dll", "content B", kTime);
  dir_.Write("c.dll", "content A", kTime + kMs);
  dir_.Write("d.dll", "content A", kTime + kMs / 2);  // the same millisecond
  TFileInfo a(dir_.Win("a.dll")), b(dir_.Win("B.DLL")), c(dir_.Win("c.dll")), d(dir_.Win("d.dll"));
  // The name is taken from the disk, not from the letter case of the request.
  EXPECT_EQ(b.FileName(), "b.dll");
  EXPECT_TRUE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(&c));
  EXPECT_TRUE(a.Equals(&d));
  EXPECT_FALSE(a.Equals(nullptr));
  CompareUseCRC = true;
  // Size and time still match, so the checksum alone tells these two apart.
  EXPECT_FALSE(a.Equals(&b));
  EXPECT_TRUE(a.Equals(&d));
  EXPECT_TRUE(a.Equals(&a));
  CompareUseCRC = false;
  TFileInfo elsewhere("other.dll", "C:\\elsewhere", 9, a.FileTime());
  EXPECT_TRUE(a.Equals(&elsewhere));  // names and paths are not compared
}

TEST_F(FileInventoryTest, CrcIsComputedOnDemandAndKept) {
  dir_.Write("a.dll", "123456789", kTime);
  TFileInfo info(dir_.Win("a.dll"));
  dir_.Write("a.dll", "987654321", kTime);  // changed before the first request
  // The checksum is that of the content at the first request, not of the content when the item was
  // made.
  EXPECT_EQ(info.CRC32(), FileCrc32(dir_.Win("a.dll")));
  const std::uint32_t first = info.CRC32();
  dir_.Write("a.dll", "123456789", kTime);
  // The file has changed again, but the item returns the stored value without reading it.
  EXPECT_EQ(info.CRC32(), first);
  EXPECT_EQ(TFileInfo("x.dll", dir_.Win(), 1, 0).CRC32(), 0u);  // no such file
}

// Letter case does not matter for the paths, and a missing file, an empty path or a folder as the
// second argument gives false. The two empty files are equal though their times are an hour apart.
TEST_F(FileInventoryTest, CompareFilesEquals) {
  dir_.Write("src/a.dll", "content A", kTime);
  dir_.Write("dst/a.dll.~new", "content B", kTime);
  dir_.Write("dst/c.dll", "content A", kTime + kMs);
  dir_.Write("src/empty", "", kTime);
  dir_.Write("dst/empty", "", kTime + 3600 * 1000 * kMs);
  const struct {
    const char* first;
    const char* second;
    bool use_crc;
    bool equal;
  } cases[] = {
      {"src\\a.dll", "DST\\A.DLL.~NEW", false, true},
      {"src\\a.dll", "dst\\a.dll.~new", true, false},
      {"src\\a.dll", "dst\\c.dll", false, false},
      {"src\\empty", "dst\\empty", true, true},
      {"src\\a.dll", "dst\\missing", false, false},
      {"src\\a.dll", "", false, false},
      {"src\\a.dll", "src", false, false},
      {"src\\a.dll", "src\\a.dll", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " = " + c.second);
    // An empty name is passed on as an empty string; joined to the folder it would name the folder
    // instead.
    const std::string second = *c.second ? dir_.Win(c.second) : std::string();
    EXPECT_EQ(TFileInfo::CompareFilesEquals(dir_.Win(c.first), second, c.use_crc), c.equal);
  }
  EXPECT_TRUE(CompareUseCRC);  // set by the last comparison that got that far
}

TEST_F(FileInventoryTest, LookupByMaskKeepsTheLastMatchAndLeavesEmptyFilesBlank) {
  dir_.Write("only.dll", "x", kTime);
  dir_.Write("empty.dll", "", kTime);
  TFileInfo by_mask(dir_.Win("ONLY.*"));
  EXPECT_EQ(by_mask.FileName(), "only.dll");
  EXPECT_EQ(by_mask.Path(), dir_.Win());
  EXPECT_EQ(by_mask.Size(), 1);
  // A file of zero length, a missing file and a mask without a match leave the same blank item, so
  // a caller cannot tell them apart by it.
  for (const char* blank : {"empty.dll", "missing.dll", "*.none"}) {
    SCOPED_TRACE(blank);
    TFileInfo info(dir_.Win(blank));
    EXPECT_EQ(info.FullPath(), "");
    EXPECT_EQ(info.Size(), 0);
    EXPECT_EQ(info.FileTime(), 0);
  }
}

// Counts live objects, to see that the list destroys what it owns.
struct Counted {
  // The counter belongs to the test and must outlive the list, because the destructor writes to
  // it.
  explicit Counted(int* live) : live_(live) { ++*live_; }
  ~Counted() { --*live_; }
  int* live_;
};

TEST(TStringList, OwnsItsObjectsAndSearchesWithoutRegardToCase) {
  int live = 0;
  {
    TStringList<Counted> list;
    EXPECT_EQ(list.AddData("b", std::make_unique<Counted>(&live)), 0);
    EXPECT_EQ(list.AddData("C", std::make_unique<Counted>(&live)), 1);
    EXPECT_EQ(list.Add("a"), 2);
    list.AddData("B", std::make_unique<Counted>(&live));
    // Four items but three objects, since Add stores a name without one.
    EXPECT_EQ(live, 3);
    Counted* c = list.GetData(1);
    EXPECT_EQ(list.IndexOfData(c), 1);
    // Searching for null finds the first item without an object, here "a" at index 2.
    EXPECT_EQ(list.IndexOfData(nullptr), 2);
    EXPECT_EQ(list.IndexOf("c"), 1);
    EXPECT_EQ(list.IndexOf("d"), -1);

    list.Sort();
    EXPECT_EQ(list[0], "a");
    EXPECT_EQ(list[1], "b");
    EXPECT_EQ(list[2], "B");
    int index = -1;
    // Equal names keep the order in which they were added, so "b" stands before "B", and a search
    // for "B" stops at "b".
    EXPECT_TRUE(list.Find("B", index));
    EXPECT_EQ(index, 1);  // the first of the equal items
    EXPECT_FALSE(list.Find("BB", index));
    // After a miss the index is the place where the name would be inserted: BB belongs after both
    // b items and before C.
    EXPECT_EQ(index, 3);
    // Sorting moves each object along with its name; C went from index 1 to 3.
    EXPECT_EQ(list.IndexOfData(c), 3);

    list.SetData(1, std::make_unique<Counted>(&live));
    // The new object adds one and the replaced one is destroyed, so the count stays at 3.
    EXPECT_EQ(live, 3);
    list.Delete(3);
    EXPECT_EQ(live, 2);
    // The object is gone, and c serves here only as an address to search for.
    EXPECT_EQ(list.IndexOfData(c), -1);
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace sarnol
