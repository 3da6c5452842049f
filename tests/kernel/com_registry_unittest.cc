#include "client/kernel/config/com_registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/process_names.h"
#include "client/platform/os/file_system.h"
#include "tests/com_test_library/test_interfaces.h"
#include "tests/support/com_test_library.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/version_images.h"
#include "tests/support/write_file.h"

namespace sarnol {
namespace {

using testing::ComTestLibraryPath;
using testing::ExpectError;
using testing::ITestGreeter;
using testing::kFailingClass;
using testing::kGreeterClass;
using testing::kOrphanClass;

class ComRegistryTest : public ::testing::Test {
 protected:
  // The members are initialized before this body runs, so XDG_DATA_HOME already points into the
  // temporary folder when the log folder is prepared.
  ComRegistryTest() {
    ResetProcessNames();
    PrepareBootLogFolder();
    ClearComRegistry();
  }
  // The registry is cleared here, before the members are destroyed and the folder with the library
  // copies goes away.
  ~ComRegistryTest() override {
    ClearComRegistry();
    BootLogFolder.clear();
  }

  // A copy of a test library in the test's folder, in Windows form.
  std::string Copy(int variant, const std::string& name) {
    // copy_file fails when the target exists, so a name can be used once per folder. Working on
    // copies lets a test unload and delete a library without touching the built one.
    const std::filesystem::path path = folder_ / name;
    std::filesystem::copy_file(ComTestLibraryPath(variant), path);
    return fs::WindowsPath(path.string());
  }

  std::vector<std::string> BootLogLines() const {
    std::vector<std::string> lines;
    const std::string file = BootLogFolder + BootLogFileName();
    if (!fs::FileExists(file)) return lines;
    const std::string text = fs::ReadFileBytes(file);
    for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      const std::string line = text.substr(start, end - start);
      // In "01.02.2024 10:11:12 text" the date ends at index 9, so the search from 11 skips the
      // blank after it, finds the one at 19, and the text starts at 20.
      lines.push_back(line.substr(line.find(' ', 11) + 1));  // after the date and the time
    }
    return lines;
  }

  // The greeting of a new object of the class.
  static std::string Greeting(const ComPtr<IUnknown>& object, const char* name) {
    const ComPtr<ITestGreeter> greeter = QueryComInterface<ITestGreeter>(object);
    if (!greeter) return "no greeter";
    char* text = nullptr;
    if (Failed(greeter->Greet(name, &text))) return "failed";
    const std::string greeting = text;
    CoTaskMemFree(text);
    return greeting;
  }

  testing::TempDir home_;
  testing::ScopedEnv data_{"XDG_DATA_HOME", (home_ / "data").string()};
  // Tests may move this to a subfolder to redirect Copy, while home_ keeps naming the root.
  std::filesystem::path folder_ = home_.path();
};

TEST_F(ComRegistryTest, ClassesOfALibraryAreMadeByItsFactory) {
  const std::string library = Copy(1, "Greeter.ocx");
  RegisterComLibrary(library);
  EXPECT_TRUE(ClassIDByName("sarnoltest.greeter") == kGreeterClass);
  // The name resolves although the module has no factory for the class: names come from the class
  // list, and the lack shows only on creation.
  EXPECT_TRUE(ClassIDByName("SarnolTest.Orphan") == kOrphanClass);
  EXPECT_EQ(FindComLibrary(kGreeterClass), library);

  ComPtr<IUnknown> first = CreateComInstanceByName("SARNOLTEST.GREETER");
  EXPECT_EQ(Greeting(first, "мир"), "Hello, мир!");
  ComPtr<IUnknown> second = CreateComInstance(kGreeterClass);
  EXPECT_FALSE(first == second);
  // Both greeters live in one loaded module and share its counter. Releasing the first brings it
  // down to 1, so the registry must not hold on to objects it has made.
  EXPECT_EQ(QueryComInterface<ITestGreeter>(second)->LiveObjects(), 2);
  first.Reset();
  EXPECT_EQ(QueryComInterface<ITestGreeter>(second)->LiveObjects(), 1);
  EXPECT_TRUE(BootLogLines().empty());
}

TEST_F(ComRegistryTest, LaterRegistrationWins) {
  const std::string one = Copy(1, "one.ocx");
  const std::string two = Copy(2, "two.ocx");
  RegisterComLibrary(one);
  RegisterComLibrary(two);
  EXPECT_EQ(FindComLibrary(kGreeterClass), two);
  EXPECT_EQ(FindComLibrary(kOrphanClass), one);  // the later library does not declare it
  EXPECT_EQ(Greeting(CreateComInstanceByName("SarnolTest.Greeter"), "мир"), "Привет, мир!");
  // Registering the first library again puts it back in front, so the order of calls decides and
  // not which file was seen first.
  RegisterComLibrary(one);
  EXPECT_EQ(Greeting(CreateComInstanceByName("SarnolTest.Greeter"), "world"), "Hello, world!");
}

TEST_F(ComRegistryTest, UnregisteredClassesAreReported) {
  EXPECT_EQ(FindComLibrary(kGreeterClass), std::nullopt);
  ExpectError<OleSysError>([] { ClassIDByName("SarnolTest.Greeter"); },
                           "Класс SarnolTest.Greeter не зарегистрирован.");
  ExpectError<OleSysError>([] { CreateComInstance(kGreeterClass); },
                           "Класс {5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F390} не зарегистрирован.");
  RegisterComLibrary(Copy(1, "Greeter.ocx"));
  ExpectError<OleSysError>([] { CreateComInstanceByName("Greeter"); },
                           "Класс Greeter не зарегистрирован.");
}

TEST_F(ComRegistryTest, FailuresOfTheLibraryNameItAndTheClass) {
  const std::string library = Copy(1, "Greeter.ocx");
  RegisterComLibrary(library);
  const std::string where = "\r\rБиблиотека: " + library + "\rКласс: ";
  struct Case {
    GUID clsid;
    std::string message;
    HRESULT code;
  } cases[] = {
      {kOrphanClass,
       "Ошибка при создании COM-объекта:\r\rНе найдена подходящая class factory. "
       "Возможно, класс неправильно зарегистрирован" +
           where + "{5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F391}",
       CLASS_E_CLASSNOTAVAILABLE},
      {kFailingClass,
       "Ошибка при создании COM-объекта:\r\rNot enough memory resources are "
       "available to complete this operation." +
           where + "{5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F392}",
       E_OUTOFMEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (const auto e = ExpectError<OleSysError>([&] { CreateComInstance(c.clsid); }, c.message)) {
      EXPECT_EQ(e->ErrorCode(), c.code);
    }
  }

  // The private copy's way out: unloaded and deleted, its classes can no longer be made.
  EXPECT_TRUE(UnloadComLibrary(library));
  EXPECT_FALSE(UnloadComLibrary(library));
  std::filesystem::remove(fs::NativePath(library));
  ExpectError<OleSysError>(
      [] { CreateComInstance(kGreeterClass); },
      "Ошибка при создании COM-объекта:\r\rНе удалось загрузить библиотеку \"" + library +
          "\". Файл или папка не найдены" + where + "{5A3E1C0B-7D52-4F0E-9B6A-2C81D4E7F390}");
}

TEST_F(ComRegistryTest, ForeignLibrariesAreSkippedWithOneLine) {
  const std::string legacy = fs::WindowsPath((folder_ / "Legacy.ocx").string());
  testing::WriteVersionedPe(fs::NativePath(legacy), 1, 0, 0, 0);
  RegisterComLibrary(legacy);
  EXPECT_EQ(BootLogLines(), std::vector<std::string>{
                                "COM library skipped, not a library of this platform: " + legacy});
  ExpectError<OleSysError>([] { ClassIDByName("Legacy.Control"); },
                           "Класс Legacy.Control не зарегистрирован.");
}

TEST_F(ComRegistryTest, BrokenLibrariesStopTheRegistration) {
  const std::string missing = fs::WindowsPath((folder_ / "missing.ocx").string());
  const std::string broken = Copy(4, "broken.ocx");
  ExpectError<OleSysError>(
      [&] { RegisterComLibrary(missing); },
      "Не удалось загрузить библиотеку \"" + missing + "\". Файл или папка не найдены");
  ExpectError<OleSysError>(
      [&] { RegisterComLibrary(broken); },
      "Неверный список классов библиотеки \"" + broken + "\", строка 2: invalid class identifier.");
  EXPECT_EQ(FindComLibrary(kGreeterClass), std::nullopt);
}

TEST_F(ComRegistryTest, FolderRegistrationTakesMatchingFilesInNameOrder) {
  std::filesystem::create_directory(folder_ / "Client");
  folder_ /= "Client";
  Copy(2, "a.ocx");
  // The upper-case extension must match "*.ocx". In byte order 'B' comes before 'a', so the
  // expected winner also shows that names are sorted without regard to case.
  const std::string b = Copy(1, "B.OCX");
  testing::WriteVersionedPe((folder_ / "legacy.ocx").string(), 1, 0, 0, 0);
  testing::WriteFile(folder_ / "notes.txt", "not a library");
  // Holds the same class and sorts last, so it would win if the mask were ignored.
  Copy(2, "z.dll");

  RegisterComLibraries(fs::WindowsPath(folder_.string()) + "//", "*.ocx");
  EXPECT_EQ(FindComLibrary(kGreeterClass), b);  // a.ocx came first, B.OCX replaced it
  EXPECT_EQ(Greeting(CreateComInstance(kGreeterClass), "world"), "Hello, world!");
  EXPECT_EQ(BootLogLines(),
            std::vector<std::string>{"COM library skipped, not a library of this platform: " +
                                     fs::WindowsPath((folder_ / "legacy.ocx").string())});

  ClearComRegistry();
  // The mask may carry a folder part, and "client" must find "Client" on disk. Only a.ocx matches,
  // hence the Russian greeting.
  RegisterComLibraries(fs::WindowsPath(home_.str()), "client\\a.*");
  EXPECT_TRUE(ClassIDByName("SarnolTest.Greeter") == kGreeterClass);
  EXPECT_EQ(Greeting(CreateComInstance(kGreeterClass), "мир"), "Привет, мир!");

  ClearComRegistry();
  // A missing folder is no error: the call returns and registers nothing.
  RegisterComLibraries(fs::WindowsPath((home_ / "missing").string()), "*.ocx");
  EXPECT_EQ(FindComLibrary(kGreeterClass), std::nullopt);
}

}  // namespace
}  // namespace sarnol
