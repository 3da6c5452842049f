// The environment, the user's folders, the console and library images on Windows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/platform/os/com_library.h"
#include "client/platform/os/environment.h"
#include "client/platform/os/terminal.h"
#include "client/platform/os/user_folders.h"
#include "client/platform/os/wide_text.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

namespace sarnol::platform {
namespace {

TEST(WindowsEnvironment, WideValuesArriveAsUtf8) {
  const std::wstring name = L"CU_TEST_VARIABLE_" + std::to_wstring(::GetCurrentProcessId());
  const std::string utf8_name = Utf8FromWide(name);
  const std::string long_value(1000, 'x');
  struct Case {
    const wchar_t* value;  // nullptr: unset
    std::optional<std::string> expected;
  };
  // An empty variable and an unset one must stay distinct: "" against nullopt. Setting a null
  // pointer deletes the variable, so the last case also removes what the earlier ones left.
  const Case cases[] = {
      {L"Клиент \u20AC", "Клиент \u20AC"},
      {L"", ""},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    ::SetEnvironmentVariableW(name.c_str(), c.value);
    EXPECT_EQ(EnvironmentVariable(utf8_name), c.expected);
  }
  ::SetEnvironmentVariableW(name.c_str(), WideFromUtf8(long_value).c_str());
  // All 1000 characters must arrive, so a reader with a short fixed buffer would fail here.
  EXPECT_EQ(EnvironmentVariable(utf8_name), long_value);
  ::SetEnvironmentVariableW(name.c_str(), nullptr);
}

TEST(WindowsUserFolders, AreTheSystemsFoldersWithoutATrailingBackslash) {
  const std::optional<std::string> app_data = EnvironmentVariable("APPDATA");
  ASSERT_TRUE(app_data);
  std::string expected = *app_data;
  while (expected.size() > 3 && expected.back() == '\\') expected.pop_back();
  EXPECT_EQ(AppDataFolder(), expected);
  for (const std::string& folder : {AppDataFolder(), ConfigFolder(), TempFolder()}) {
    EXPECT_NE(folder.back(), '\\') << folder;
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(folder))) << folder;
  }
}

TEST(WindowsConsole, TheNullDeviceAndFilesAreNoTerminal) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("cu-terminal-" + std::to_string(::GetCurrentProcessId()) + ".txt");
  std::ofstream(file) << "x";
  // NUL is a character device just as a console is, so a test of the device type alone would take
  // it for a terminal.
  for (const std::string& name : {std::string("NUL"), file.string()}) {
    const int fd = ::_open(name.c_str(), _O_RDONLY);
    ASSERT_GE(fd, 0) << name;
    EXPECT_FALSE(IsTerminal(fd)) << name;
    ::_close(fd);
  }
  std::filesystem::remove(file);
  // A descriptor that is not open must give false as well.
  EXPECT_FALSE(IsTerminal(1000));
}

// The first page of a file.
std::string Head(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // Cut to what was read: a file shorter than 4096 bytes gives a shorter string, one that cannot
  // be opened an empty string.
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

TEST(WindowsLibraryImage, OnlyLibrariesOfThisMachine) {
  wchar_t system[MAX_PATH];
  // The system call returns the length without the terminating null, which becomes the length of
  // the view.
  const std::string folder =
      Utf8FromWide(std::wstring_view(system, ::GetSystemDirectoryW(system, MAX_PATH)));
  wchar_t self[MAX_PATH];
  const std::string program =
      Utf8FromWide(std::wstring_view(self, ::GetModuleFileNameW(nullptr, self, MAX_PATH)));
  const std::string library = Head(folder + "\\kernel32.dll");
  // Guards the fixed offsets indexed below.
  ASSERT_GT(library.size(), 512u);
  EXPECT_TRUE(IsPlatformLibraryImage(library));

  std::string other_machine = library;
  // The DOS header holds the offset of the PE header at 0x3C, low byte first: F0 00 gives 240. The
  // casts keep bytes above 0x7F from turning negative.
  const auto pe =
      static_cast<unsigned char>(library[0x3C]) | (static_cast<unsigned char>(library[0x3D]) << 8);
  // The machine number follows the four-byte PE signature, so for an offset of 240 it lies in
  // bytes 244 and 245.
  other_machine[pe + 4] = '\x4C';  // i386
  other_machine[pe + 5] = '\x01';
  struct Case {
    const char* what;
    std::string head;
  };
  // The program has a valid PE header too but is no library. The cut at eight bytes past the PE
  // offset keeps signature and machine but loses the flags that mark a library. The text matches
  // only the first letter of "MZ".
  const Case refused[] = {
      {"a program", Head(program)},
      {"another machine's library", other_machine},
      {"cut short before its PE header", library.substr(0, static_cast<size_t>(pe) + 8)},
      {"an ELF shared object", std::string("\x7F"
                                           "ELF\x02\x01\x01",
                                           7) +
                                   std::string(57, '\0')},
      {"text", std::string(100, 'M')},
  };
  for (const Case& c : refused) EXPECT_FALSE(IsPlatformLibraryImage(c.head)) << c.what;
}

}  // namespace
}  // namespace sarnol::platform
