/*
 * Exercises the way from a library file to its COM classes: identifier text, the class list's
 * format, the check of the file image, loading, and the text of error codes. The numbered test
 * libraries play fixed parts: 1 and 2 have valid class lists, 3 lacks the list function and 4
 * holds a malformed list. Files are passed in the Windows path form. Loaded modules are state of
 * the whole process, so a test that needs a module absent has to unload it first.
 */
#include "client/platform/os/com_library.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/platform/os/file_system.h"
#include "tests/com_test_library/test_interfaces.h"
#include "tests/support/com_test_library.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/version_images.h"
#include "tests/support/write_file.h"

namespace sarnol::platform {
namespace {

using sarnol::testing::ComTestLibraryPath;
using sarnol::testing::ExpectError;
using sarnol::testing::kGreeterClass;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(GUIDTextTest, ReadsWhatItWrites) {
  EXPECT_EQ(GUIDToString(kGreeterClass), "{5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F390}");
  EXPECT_EQ(GUIDToString(IUnknown::kIID), "{00000000-0000-0000-C000-000000000046}");
  // Lower-case digits are read too, though writing gives upper case, so texts should be compared
  // as parsed identifiers.
  const std::optional<GUID> lower = TryStringToGUID("{5a3e1c0b-7d52-4f0e-9b6a-2c81d4e7f390}");
  ASSERT_TRUE(lower);
  EXPECT_TRUE(*lower == kGreeterClass);
  // Each text breaks one rule: braces, length, dash positions, hexadecimal digits or nothing after
  // the closing brace. The one lacking its last dash has an extra digit, so its length alone does
  // not give it away.
  for (const char* text :
       {"", "5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F390", "{5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F39}",
        "{5A3E1C0B-7D52-4F0E-9B6A2C81D4E7F3900}", "{5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F39G}",
        "{5A3E1C0B 7D52-4F0E-9B6A-2C81D4E7F390}", "{5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F390}x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(TryStringToGUID(text));
  }
}

TEST(ParseComClassListTest, ReadsTheLibraryNameAndItsClasses) {
  // The first line with content names the library, each later one a class. Blank lines are
  // skipped, LF and CR LF may be mixed, and the last line needs no line end.
  const ComClassListResult result = ParseComClassList(
      "\r\nSarnolTest\r\nGreeter {5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F390}\n\n"
      "Счётчик {00000000-0000-0000-C000-000000000046}");
  ASSERT_TRUE(result.ok) << result.description;
  EXPECT_EQ(result.list.library_name, "SarnolTest");
  ASSERT_EQ(result.list.classes.size(), 2u);
  EXPECT_EQ(result.list.classes[0].name, "Greeter");
  EXPECT_TRUE(result.list.classes[0].clsid == kGreeterClass);
  EXPECT_EQ(result.list.classes[1].name, "Счётчик");
  EXPECT_TRUE(result.list.classes[1].clsid == IUnknown::kIID);

  // A library without classes is valid; only the name is required.
  const ComClassListResult empty_library = ParseComClassList("Empty\n");
  ASSERT_TRUE(empty_library.ok);
  EXPECT_TRUE(empty_library.list.classes.empty());
}

TEST(ParseComClassListTest, ReportsTheLineAndTheFault) {
  struct Case {
    const char* text;
    std::size_t line;
    const char* description;
  } cases[] = {
      {"", 1, "the library's name is missing"},
      {"\n\r\n", 3, "the library's name is missing"},
      {"Sarnol Test\n", 1, "the library's name holds a blank or control character"},
      {"Lib\nGreeter\n", 2, "a class needs a name and a class identifier"},
      {"Lib\n {5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F390}\n", 2,
       "the class name is empty or holds a control character"},
      {"Lib\nA\tB {5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F390}\n", 2,
       "the class name is empty or holds a control character"},
      {"Lib\n\nGreeter {5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F390} \n", 3, "invalid class identifier"},
      {"Lib\nNo Blanks {5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F390}\n", 2, "invalid class identifier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ComClassListResult result = ParseComClassList(c.text);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.line, c.line);
    EXPECT_EQ(result.description, c.description);
    // A failed parse hands out nothing, even if the library's name had been read before the bad
    // line.
    EXPECT_TRUE(result.list.library_name.empty() && result.list.classes.empty());
  }
}

TEST(IsPlatformLibraryImageTest, KnowsSharedObjectsOfThisProcessOnly) {
  const std::string own = fs::ReadFileBytes(fs::WindowsPath(ComTestLibraryPath(1)));
  EXPECT_TRUE(IsPlatformLibraryImage(own));
  // The header of a 64-bit ELF file is 64 bytes long and suffices for the decision; one byte less
  // is refused.
  EXPECT_TRUE(IsPlatformLibraryImage(own.substr(0, 64)));
  EXPECT_FALSE(IsPlatformLibraryImage(own.substr(0, 63)));

  // Each copy differs from the accepted image in one header byte, so a refusal can have no other
  // cause.
  std::string executable = own;
  executable[16] = 2;  // ET_EXEC
  std::string foreign_machine = own;
  // Offset 18 holds the machine type; adding one gives a value other than that of this process.
  foreign_machine[18] = static_cast<char>(foreign_machine[18] + 1);
  std::string other_order = own;
  other_order[5] = 2;  // big-endian
  struct Case {
    const char* what;
    std::string image;
  } cases[] = {
      {"executable", executable},
      {"other machine", foreign_machine},
      {"other byte order", other_order},
      {"32-bit ELF", sarnol::testing::BuildElfImage("", false)},
      {"PE library", sarnol::testing::BuildPeImage("")},
      {"text", std::string(100, 'x')},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(IsPlatformLibraryImage(c.image));
  }
}

TEST(ReadComClassListTest, ReadsTheListOfALibraryModule) {
  ComClassList list;
  ASSERT_TRUE(ReadComClassList(fs::WindowsPath(ComTestLibraryPath(1)), list));
  EXPECT_EQ(list.library_name, "SarnolTest");
  ASSERT_EQ(list.classes.size(), 3u);
  EXPECT_EQ(list.classes[0].name, "Greeter");
  EXPECT_EQ(list.classes[1].name, "Orphan");
  EXPECT_EQ(list.classes[2].name, "Failing");
  // Reading the list loads the module and leaves it loaded.
  EXPECT_TRUE(IsComModuleLoaded(fs::WindowsPath(ComTestLibraryPath(1))));

  // A relative name is found in the executable's folder, whatever the current folder.
  sarnol::testing::TempDir elsewhere;
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.path());
  ComClassList relative;
  const bool read = ReadComClassList("com_test_library\\com_test_library_2.ocx", relative);
  // The current folder belongs to the whole process. It is restored before the ASSERT, which would
  // leave the test early on failure.
  std::filesystem::current_path(saved);
  ASSERT_TRUE(read);
  EXPECT_EQ(relative.classes.size(), 1u);
}

// A file that is no library of this platform is an ordinary answer, false without an exception,
// and it must not end up loaded.
TEST(ReadComClassListTest, ForeignFilesAreNoLibraries) {
  sarnol::testing::TempDir dir;
  const std::string legacy = fs::WindowsPath((dir / "Legacy.ocx").string());
  sarnol::testing::WriteVersionedPe(fs::NativePath(legacy), 1, 0, 0, 0);
  const std::string text = fs::WindowsPath((dir / "notes.ocx").string());
  sarnol::testing::WriteFile(fs::NativePath(text), "not a library");
  for (const std::string& file : {legacy, text}) {
    SCOPED_TRACE(file);
    ComClassList list;
    EXPECT_FALSE(ReadComClassList(file, list));
    EXPECT_FALSE(IsComModuleLoaded(file));
  }
}

// Unlike foreign files, a missing file and a library with an absent or malformed list raise, each
// with the file's name in the message.
TEST(ReadComClassListTest, BrokenLibrariesRaise) {
  sarnol::testing::TempDir dir;
  const std::string missing = fs::WindowsPath((dir / "missing.ocx").string());
  const std::string no_list = fs::WindowsPath(ComTestLibraryPath(3));
  const std::string bad_list = fs::WindowsPath(ComTestLibraryPath(4));
  ComClassList list;
  // ExpectError hands back the caught exception, so the error code is checked only if there was
  // one.
  if (const auto e = ExpectError<OleSysError>(
          [&] { ReadComClassList(missing, list); },
          "Не удалось загрузить библиотеку \"" + missing + "\". Файл или папка не найдены")) {
    EXPECT_EQ(e->ErrorCode(), HResultFromErrno(ENOENT));
  }
  // Only the start of the message and the name of the missing function are fixed; the rest of the
  // wording is left open.
  ExpectError<OleSysError>(
      [&] { ReadComClassList(no_list, list); },
      AllOf(StartsWith("Не удалось загрузить библиотеку \"" + no_list + "\". "),
            HasSubstr("DllGetClassList")));
  ExpectError<OleSysError>([&] { ReadComClassList(bad_list, list); },
                           "Неверный список классов библиотеки \"" + bad_list +
                               "\", строка 2: invalid class identifier.");
}

TEST(ComModuleTest, ModulesStayLoadedUntilUnloaded) {
  const std::string file = fs::WindowsPath(ComTestLibraryPath(2));
  void* module = LoadComModule(file);
  // A second load gives the same handle instead of another copy.
  EXPECT_EQ(LoadComModule(file), module);
  EXPECT_TRUE(IsComModuleLoaded(file));
  // The entry points into the module's code, so it may be called only until the unload below.
  DllGetClassObjectFunction* entry = ComModuleClassObjectEntry(module);
  void* out = nullptr;
  // The library answers a class it does not offer with a status, not an exception, and out stays
  // null.
  EXPECT_EQ(entry(&sarnol::testing::kOrphanClass, &IClassFactory::kIID, &out),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  // One unload is enough although the file was loaded twice: loads are not counted. The next call
  // returns false, as nothing is left to unload.
  EXPECT_TRUE(UnloadComModule(file));
  EXPECT_FALSE(IsComModuleLoaded(file));
  EXPECT_FALSE(UnloadComModule(file));
}

TEST(ComErrorTextTest, NamesTheStatus) {
  EXPECT_EQ(ComErrorText(CLASS_E_CLASSNOTAVAILABLE), "ClassFactory cannot supply requested class");
  EXPECT_EQ(ComErrorText(HResultFromErrno(ENOENT)), "No such file or directory");
  // A status without a known text is shown as its hexadecimal code. The cast is needed because the
  // value exceeds the range of the signed HRESULT.
  EXPECT_EQ(ComErrorText(static_cast<HRESULT>(0x80041234u)), "Error 0x80041234");
}

}  // namespace
}  // namespace sarnol::platform
