/*
 * Fixes the exact results of the Windows path functions, which work on plain strings, so backslash
 * paths can be tested on any platform. Tables give input and expected output, and SCOPED_TRACE
 * names the failing row. The functions differ on purpose in how much they tidy: NormalizePath
 * turns slashes and merges separators, while the split and join functions take the text as it
 * stands. A caller that needs slashes understood must therefore normalize first.
 * ResolveInsideFolder alone can refuse its input.
 */
#include "client/platform/runtime/windows_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace sarnol {
namespace {

// Slashes become backslashes, a leading pair before a server name is kept, and later pairs shrink
// to one in a single pass. Three in a row are a pair and a single, hence two; four are two pairs,
// hence also two. Trailing backslashes go, even the one after a drive, so "C:\" comes out as "C:".
TEST(NormalizePath, Table) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"C:/dir//sub/", "C:\\dir\\sub"},
      {"\\\\server\\share\\", "\\\\server\\share"},
      {"//server/share/dir", "\\\\server\\share\\dir"},
      {"C:\\", "C:"},
      {"\\", "\\"},
      {"\\\\", "\\"},
      {"a\\\\\\b", "a\\\\b"},    // three in a row become two
      {"a\\\\\\\\b", "a\\\\b"},  // four become two
      {"C:\\dir\\\\\\", "C:\\dir"},
      {"Данные/Файл", "Данные\\Файл"},
      {"x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizePath(c.in), c.out);
  }
}

// Adding does nothing when the last character is already a backslash, and removing takes off at
// most one, so neither undoes a doubled ending.
TEST(TrailingBackslash, AddedAndRemovedOnce) {
  const struct {
    const char* in;
    const char* added;
    const char* removed;
  } cases[] = {
      {"", "", ""},
      {"C:\\dir", "C:\\dir\\", "C:\\dir"},
      {"C:\\dir\\", "C:\\dir\\", "C:\\dir"},
      {"dir/", "dir/\\", "dir/"},  // a slash is no backslash
      {"C:\\", "C:\\", "C:"},
      {"\\", "\\", ""},
      {"\\\\srv\\share", "\\\\srv\\share\\", "\\\\srv\\share"},
      {"a\\\\", "a\\\\", "a\\"},  // one at a time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AddTrailingBackslash(c.in), c.added);
    EXPECT_EQ(RemoveTrailingBackslash(c.in), c.removed);
  }
}

TEST(SplitAtLastBackslash, FolderAndName) {
  const struct {
    const char* path;
    const char* file_path;  // with its trailing backslash
    const char* name;
    // The folder part less exactly one backslash: "a\\b" has the folder part "a\\" and the parent
    // "a\", and "\a.dll" has an empty parent.
    const char* parent;  // without it
  } cases[] = {
      {"", "", "", ""},
      {"a.dll", "", "a.dll", ""},
      {"C:\\client\\a.dll", "C:\\client\\", "a.dll", "C:\\client"},
      {"C:\\", "C:\\", "", "C:"},
      {"C:a.dll", "", "C:a.dll", ""},  // a drive colon separates nothing
      {"\\a.dll", "\\", "a.dll", ""},
      {"\\\\srv\\share", "\\\\srv\\", "share", "\\\\srv"},
      {"\\\\srv\\share\\", "\\\\srv\\share\\", "", "\\\\srv\\share"},
      {"dir\\", "dir\\", "", "dir"},
      {"a\\\\b", "a\\\\", "b", "a\\"},
      {"C:/client/a.dll", "", "C:/client/a.dll", ""},  // slashes are left to NormalizePath
      {"Отчёты\\Сводный отчёт.fr3", "Отчёты\\", "Сводный отчёт.fr3", "Отчёты"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFilePath(c.path), c.file_path);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ParentFolder(c.path), c.parent);
    // The cut falls right after the last backslash, so the two parts always put the path together
    // again with nothing lost.
    EXPECT_EQ(ExtractFilePath(c.path) + ExtractFileName(c.path), c.path);
  }
}

// Exactly one backslash goes between the two, whatever they hold: an empty folder gives a rooted
// "\a.dll", and an empty name leaves a trailing backslash. Callers pass the folder without its
// own.
TEST(JoinPath, FolderBackslashNameAsTheyStand) {
  const struct {
    const char* folder;
    const char* name;
    const char* joined;
  } cases[] = {
      {"C:\\client", "a.dll", "C:\\client\\a.dll"},
      {"", "a.dll", "\\a.dll"},
      {"C:", "a.dll", "C:\\a.dll"},
      {"C:\\", "a.dll", "C:\\\\a.dll"},  // nothing collapsed
      {"\\\\srv\\share", "ClientUpdater", "\\\\srv\\share\\ClientUpdater"},
      {"C:\\client", "Reports\\a.fr3", "C:\\client\\Reports\\a.fr3"},
      {"C:\\client", "", "C:\\client\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
    EXPECT_EQ(JoinPath(c.folder, c.name), c.joined);
  }
  // The split gives back what was joined, when the name has no backslash of its own.
  EXPECT_EQ(ParentFolder(JoinPath("C:\\client", "a.dll")), "C:\\client");
  EXPECT_EQ(ExtractFileName(JoinPath("\\\\srv\\share", "a.dll")), "a.dll");
}

// Unlike NormalizePath, this spares neither a UNC prefix nor touches slashes or a single trailing
// backslash.
TEST(CollapseDoubledBackslashes, PairsLeftToRight) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"a\\b", "a\\b"},
      {"a\\\\b", "a\\b"},
      {"a\\\\\\b", "a\\\\b"},              // three in a row become two
      {"a\\\\\\\\b", "a\\\\b"},            // four become two
      {"\\\\srv\\share", "\\srv\\share"},  // a UNC prefix too
      {"C:\\", "C:\\"},
      {"a//b", "a//b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CollapseDoubledBackslashes(c.in), c.out);
  }
}

// The number of parts is the number of backslashes plus one: "\\srv\share" has three, so four
// parts, the first two empty. An empty path still gives one empty part.
TEST(SplitPath, EveryBackslashEmptyPartsKept) {
  using Parts = std::vector<std::string>;
  const struct {
    const char* path;
    Parts parts;
  } cases[] = {
      {"", {""}},
      {"a.dll", {"a.dll"}},
      {"Reports\\*.fr3", {"Reports", "*.fr3"}},
      {"C:\\", {"C:", ""}},
      {"\\a", {"", "a"}},
      {"\\\\srv\\share", {"", "", "srv", "share"}},
      {"dir\\\\sub\\", {"dir", "", "sub", ""}},
      {"a/b", {"a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SplitPath(c.path), c.parts);
  }
}

// The mask must cover the whole name, so "*.dll" misses "a.dll.bak". A final ".*" also accepts a
// name with no dot. A star may have to give way and retry: for "abcbc" against "a*bc" it must take
// the first "bc". A question mark stands for one character, not one byte, as six of them cover
// "Отчёт.". Brackets are ordinary characters.
TEST(MatchesMask, WindowsWildcardsIgnoringCase) {
  const struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"a.dll", "*.DLL", true},
      {"A.DLL", "*.dll", true},
      {"a.dll.bak", "*.dll", false},
      {"a.dll", "*.*", true},
      {"README", "*.*", true},
      {".hidden", "*.*", true},
      {"README", "README.*", true},
      {"README.txt", "readme.*", true},
      {"README", "*", true},
      {"", "*", true},
      {"ab", "a?", true},
      {"a", "a?", false},
      {"abc", "a?", false},
      {"abc", "a*c", true},
      {"abcbc", "a*bc", true},
      {"abcbd", "a*bc", false},
      {"Отчёт.FR3", "ОТЧЁТ.*", true},
      {"Отчёт.fr3", "??????fr3", true},
      {"servintf.dll", "servintf.dll", true},
      {"servintf.dll", "servintf", false},
      {"Reports", "", false},
      {"a*b", "a[*]b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + c.mask);
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.match);
  }
}

// One leading separator is dropped, but two mean a server and are refused. A part made only of
// dots, or of dots and spaces, is refused even where the path would end up inside, as in
// "Reports/../a.dll"; dots within a longer name are fine. A drive colon, an empty name and a
// trailing separator are refused too.
TEST(ResolveInsideFolder, JoinsNamesInsideAndRefusesEscapes) {
  const struct {
    const char* name;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"a.dll", "C:\\client\\a.dll"},
      {"\\SERVINTF.DLL", "C:\\client\\SERVINTF.DLL"},
      {"Reports\\a.fr3", "C:\\client\\Reports\\a.fr3"},
      {"Reports/sub//a.fr3", "C:\\client\\Reports\\sub\\a.fr3"},
      {"/etc/passwd", "C:\\client\\etc\\passwd"},
      {"a..b.dll", "C:\\client\\a..b.dll"},
      {".hidden", "C:\\client\\.hidden"},
      {"..", nullptr},
      {"..\\a.dll", nullptr},
      {"Reports\\..\\..\\a.dll", nullptr},
      {"Reports/../a.dll", nullptr},
      {"...\\a.dll", nullptr},
      {".. \\a.dll", nullptr},
      {"C:\\Windows\\a.dll", nullptr},
      {"c:a.dll", nullptr},
      {"\\D:\\a.dll", nullptr},
      {"\\\\server\\share\\a.dll", nullptr},
      {"//server/share/a.dll", nullptr},
      {"", nullptr},
      {"Reports\\", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "unchanged";
    // Cleared for each row, so that EINVAL below comes from this call and not from the row before.
    errno = 0;
    EXPECT_EQ(ResolveInsideFolder("C:\\client", c.name, path), c.expected != nullptr);
    if (c.expected) {
      EXPECT_EQ(path, c.expected);
    } else {
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(path, "unchanged");
    }
  }
  std::string path;
  // The zero byte needs a std::string with an explicit length; a C string in the table would end
  // at "a".
  EXPECT_FALSE(ResolveInsideFolder("C:\\client", std::string("a\0b", 3), path));
}

}  // namespace
}  // namespace sarnol
