// The CLIENTUPDATE tasks over real HTTP: the resource description and update settings, the
// comparison of a client's inventory with the release, files fetched in parts, names that would
// leave the release folder, and files of the release that change while the server runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>

#include "client/kernel/codecs/base64.h"
#include "client/kernel/codecs/digests.h"
#include "client/platform/runtime/date_time.h"
#include "tests/server/app_server_fixture.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Sets a file's modification time to a local date-time.
void SetLocalTime(const std::string& path, TDateTime when) {
  std::int64_t sec = 0, nsec = 0;
  LocalDateTimeToUnix(when, sec, nsec);
  const struct timespec times[2] = {{sec, static_cast<long>(nsec)}, {sec, static_cast<long>(nsec)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string GetFileTask(const std::string& name, std::int64_t offset, const char* extra = "") {
  // Built as the client builds it: as text, with blanks around the offset's equals sign.
  return "<CLIENTUPDATE action=\"get_file\" file_name=\"" + name +
         "\" max_size=\"100000\" offset = \"" + std::to_string(offset) + "\"" + extra + "/>";
}

class ClientUpdateTest : public AppServerTest {
 protected:
  void SetUp() override {
    AppServerTest::SetUp();
    LoginNobody();
  }

  // One FILE entry of the client's inventory describing a release file as it is.
  std::string EntryOf(const std::string& name) {
    const std::string path = ReleasePath(name);
    return Entry(name, stdfs::file_size(path), FileCrc32(fs::WindowsPath(path)));
  }
  static std::string Entry(const std::string& name, std::uint64_t size, std::uint32_t crc) {
    return "<FILE NAME=\"" + name + "\" SIZE=\"" + std::to_string(size) +
           "\" TIME=\"2024-03-01T10:00:00.000\" CRC=\"" + std::to_string(crc) + "\"/>";
  }

  // The reply's FILE entries as (action, NAME, CRC).
  using Action = std::tuple<std::string, std::string, std::string>;
  std::set<Action> Compare(const std::string& entries, const std::string& resources) {
    const XmlElement root =
        ReplyRoot(Process("<CLIENTUPDATE action=\"compare_files\"><FILE>" + entries +
                          "</FILE><RESOURCE>" + resources + "</RESOURCE></CLIENTUPDATE>"));
    std::set<Action> actions;
    for (const XmlElement& file : root.ChildElements()) {
      actions.emplace(file.Attribute("action").value_or("?"), file.Attribute("NAME").value_or("?"),
                      file.Attribute("CRC").value_or(""));
    }
    return actions;
  }
  std::string Crc(const std::string& name) {
    return std::to_string(FileCrc32(fs::WindowsPath(ReleasePath(name))));
  }
};

TEST_F(ClientUpdateTest, ResourceDescriptionCarriesTheReleasesUpdateSettings) {
  const XmlElement root = ReplyRoot(Process("<CLIENTUPDATE action='get_resource_description' />"));
  EXPECT_EQ(root.Attribute("client_resource_description"), ReadAll(dir_.str() + "/resources.xml"));
  EXPECT_EQ(root.Attribute("client_update_type_default"), "2");
  EXPECT_EQ(root.Attribute("client_share_folder"), "\\\\fileserver\\ClientUpdater");
  EXPECT_EQ(root.Attribute("client_pathes_list"),
            "\\\\fileserver\\ClientUpdater;\\\\backup\\ClientUpdater");
  EXPECT_EQ(root.Attribute("update_server_ini"),
            "[COMMON]\r\nDescription=Демонстрационный выпуск\r\n[SERVER]\r\nServerMode=HTTP\r\n");
  const XmlElement description =
      ElementFromText(root.Attribute("client_resource_description").value_or(""), true);
  EXPECT_EQ(description.Name(), "RESOURCELIST");
}

TEST_F(ClientUpdateTest, CompareFilesCopiesWhatDiffersAndDeletesWhatTheReleaseLacks) {
  const std::string entries =
      EntryOf("MainController.exe") +  // the same: nothing to do
      EntryOf("KillCache.bat") +
      // Controls.ocx differs by size, catalog.dat by CRC alone, servintf.dll is missing.
      Entry("Controls.ocx", 11999, FileCrc32(fs::WindowsPath(ReleasePath("Controls.ocx")))) +
      Entry("Data\\catalog.dat", 250000, 12345) +
      // The same file in another letter case is the same file.
      Entry("отчёты\\СВОДНЫЙ ОТЧЁТ.FR3", 5000,
            FileCrc32(fs::WindowsPath(ReleasePath("Отчёты/Сводный отчёт.fr3")))) +
      // Within the masks but not in the release: deleted.
      Entry("Old.bpl", 10, 1) + Entry("Отчёты\\Устаревший.fr3", 10, 1) +
      // Outside the masks of the selected resources, or outside the client folder: untouched.
      Entry("Notes.txt", 10, 1) + Entry("Дополнения\\Старый.fr3", 10, 1) +
      Entry("Client.ini", 10, 1) + Entry("Data\\Sub\\deep.dat", 10, 1) +
      Entry("..\\Other.bpl", 10, 1) + Entry("C:\\Windows\\x.bpl", 10, 1);
  const std::set<Action> expected = {
      {"copy", "\\servintf.dll", Crc("servintf.dll")},
      {"copy", "\\Controls.ocx", Crc("Controls.ocx")},
      {"copy", "\\Data\\catalog.dat", Crc("Data/catalog.dat")},
      {"copy", "\\Data\\empty.dat", "0"},
      {"copy", "\\Отчёты\\Баланс.fr3", Crc("Отчёты/Баланс.fr3")},
      {"delete", "\\Old.bpl", ""},
      {"delete", "\\Отчёты\\Устаревший.fr3", ""},
  };
  EXPECT_EQ(Compare(entries, "<RESOURCE NAME=\"CLIENT\"/>"), expected);
}

TEST_F(ClientUpdateTest, CompareFilesTakesTheMasksOfTheNamedResourcesOnly) {
  // No resources: nothing is compared, even files the client lists.
  EXPECT_TRUE(Compare(Entry("Old.bpl", 10, 1), "").empty());
  // Resource names are compared without regard to case; unknown names add nothing.
  EXPECT_EQ(Compare(EntryOf("Reports.ini"), "<RESOURCE NAME=\"ini\"/><RESOURCE NAME=\"NONE\"/>"),
            std::set<Action>());
  EXPECT_EQ(
      Compare("", "<RESOURCE NAME=\"EXTRA\"/>"),
      (std::set<Action>{{"copy", "\\Дополнения\\Прогноз.fr3", Crc("Дополнения/Прогноз.fr3")}}));
  EXPECT_EQ(Compare("", "<RESOURCE NAME=\"UPDATER\"/>"),
            (std::set<Action>{{"copy", "\\UPDATER.EXE", Crc("UPDATER.EXE")}}));
}

TEST_F(ClientUpdateTest, GetFileSendsAFileOf250000BytesInThreeParts) {
  const std::string name = "Data/catalog.dat";
  SetLocalTime(ReleasePath(name), EncodeDate(2023, 5, 17) + EncodeTime(10, 20, 30, 250));
  const std::string content = ReadAll(ReleasePath(name));
  ASSERT_EQ(content.size(), 250000u);

  std::string received;
  const std::int64_t offsets[] = {0, 100000, 200000};
  const char* sizes[] = {"100000", "100000", "50000"};
  const char* finished[] = {"0", "0", "1"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(static_cast<std::int64_t>(received.size()), offsets[i]);
    const XmlElement root = ReplyRoot(Process(GetFileTask("\\Data\\catalog.dat", offsets[i])));
    EXPECT_EQ(root.Attribute("part_size"), sizes[i]);
    EXPECT_EQ(root.Attribute("finished"), finished[i]);
    EXPECT_EQ(root.Attribute("time"), "2023-05-17T10:20:30.250");
    const std::vector<std::uint8_t> part = Base64ToBytes(FindChildElement(root, "FILE").Text());
    received.append(part.begin(), part.end());
  }
  EXPECT_EQ(received, content);
}

TEST_F(ClientUpdateTest, GetFileOfAnEmptyFileAndAtTheEnd) {
  for (const auto& [name, offset] : {std::pair<std::string, std::int64_t>{"\\Data\\empty.dat", 0},
                                     {"Data\\catalog.dat", 250000}}) {
    SCOPED_TRACE(name);
    const std::string reply = Process(GetFileTask(name, offset));
    const XmlElement root = ReplyRoot(reply);
    EXPECT_EQ(root.Attribute("part_size"), "0");
    EXPECT_EQ(root.Attribute("finished"), "1");
    EXPECT_NE(reply.find("<FILE/>"), std::string::npos);
  }
  // The server picks the part size up to the maximum asked for; names ignore letter case.
  const XmlElement root = ReplyRoot(
      Process("<CLIENTUPDATE action=\"get_file\" file_name=\"\\DATA\\CATALOG.DAT\" max_size=\"7\" "
              "offset=\"249995\"/>"));
  EXPECT_EQ(root.Attribute("part_size"), "5");
  EXPECT_EQ(root.Attribute("finished"), "1");
}

TEST_F(ClientUpdateTest, GetFileRefusesNamesOutsideTheReleaseAndBadValues) {
  // A file beside the release folder that no name may reach, and a link that leads to it.
  stdfs::create_symlink("../../appserver.ini", ReleasePath("Data/link.dat"));
  stdfs::create_directory_symlink("../..", ReleasePath("Data/up"));
  ASSERT_TRUE(stdfs::exists(ReleasePath("Data/up/appserver.ini")));
  const struct {
    std::string task;
    std::string message;
  } cases[] = {
      {GetFileTask("..\\appserver.ini", 0), "Недопустимое имя файла: ..\\appserver.ini"},
      {GetFileTask("\\..\\appserver.ini", 0), "Недопустимое имя файла: \\..\\appserver.ini"},
      {GetFileTask("Data\\..\\..\\appserver.ini", 0),
       "Недопустимое имя файла: Data\\..\\..\\appserver.ini"},
      {GetFileTask("Data\\. .\\x", 0), "Недопустимое имя файла: Data\\. .\\x"},
      {GetFileTask("/etc/passwd", 0), "Недопустимое имя файла: /etc/passwd"},
      {GetFileTask("C:\\Windows\\win.ini", 0), "Недопустимое имя файла: C:\\Windows\\win.ini"},
      {GetFileTask("\\\\server\\share\\x", 0), "Недопустимое имя файла: \\\\server\\share\\x"},
      {GetFileTask("Data\\link.dat", 0), "Недопустимое имя файла: Data\\link.dat"},
      {GetFileTask("Data\\up\\appserver.ini", 0),
       "Недопустимое имя файла: Data\\up\\appserver.ini"},
      {GetFileTask("\\nothing.dat", 0), "Файл не найден: \\nothing.dat"},
      {GetFileTask("\\Data", 0), "Файл не найден: \\Data"},
      {GetFileTask("\\servintf.dll", 30001),
       "Смещение 30001 лежит за концом файла \\servintf.dll "
       "(30000 байт)."},
      {GetFileTask("\\servintf.dll", -1), "Неверное значение атрибута offset: \"-1\""},
      {"<CLIENTUPDATE action=\"get_file\" file_name=\"\\servintf.dll\" offset=\"0\"/>",
       "Неверное значение атрибута max_size: \"\""},
      {"<CLIENTUPDATE action=\"get_file\" max_size=\"10\" offset=\"0\"/>",
       "В задании get_file не указано имя файла."},
      // The client inserts the name unescaped: a name with a quote gives no XML at all.
      {GetFileTask("a\"b.dat", 0), "Неверное XML задание."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    EXPECT_EQ(ErrorMessage(Process(c.task)), c.message);
  }
}

TEST_F(ClientUpdateTest, CompareFilesLeavesOutLinksThatLeadOutOfTheRelease) {
  stdfs::create_symlink("../../appserver.ini", ReleasePath("Data/outside.dat"));
  stdfs::create_symlink("catalog.dat", ReleasePath("Data/inside.dat"));
  // The client has a file of the outside link's name: it is neither fetched nor deleted.
  const std::string client_has = Entry("Data\\outside.dat", 3, 7);
  for (int round = 0; round < 2; ++round) {
    const std::set<Action> actions = Compare(client_has, "<RESOURCE NAME=\"CLIENT\"/>");
    EXPECT_TRUE(actions.count({"copy", "\\Data\\inside.dat", Crc("Data/catalog.dat")}));
    EXPECT_TRUE(actions.count({"copy", "\\Data\\catalog.dat", Crc("Data/catalog.dat")}));
    for (const auto& [action, name, crc] : actions) EXPECT_NE(name, "\\Data\\outside.dat");
  }
  // What the comparison lists, get_file serves.
  const XmlElement part = ReplyRoot(Process(GetFileTask("Data\\inside.dat", 0)));
  EXPECT_EQ(part.Attribute("part_size"), "100000");
  // Reported once, however often it is left out.
  const std::string log = ReadAll(log_file_);
  const std::size_t first = log.find("release file left out: ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("Data/outside.dat is a link to ", first), std::string::npos);
  EXPECT_EQ(log.find("release file left out: ", first + 1), std::string::npos);

  // A folder of the release that is a link leading out: none of its files is listed.
  const stdfs::path far = stdfs::path(ReleasePath("Data")).parent_path().parent_path() / "far";
  stdfs::create_directories(far);
  std::ofstream(far / "secret.txt") << "outside";
  stdfs::remove_all(ReleasePath("Дополнения"));
  stdfs::create_directory_symlink(far, ReleasePath("Дополнения"));
  const std::set<Action> extra = Compare("", "<RESOURCE NAME=\"EXTRA\"/>");
  for (const auto& [action, name, crc] : extra) EXPECT_EQ(name.find("secret"), std::string::npos);
  EXPECT_NE(ReadAll(log_file_).find("secret.txt is a link to "), std::string::npos);
}

TEST_F(ClientUpdateTest, ALargeReleaseIsAnsweredInTheOrderOfItsListing) {
  // Enough files that the release is looked at in ranges side by side; a link leading out lies
  // inside one of them.
  constexpr int kFiles = 9000;
  const auto name = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "m%05d.dat", i);
    return std::string(text);
  };
  for (int i = 0; i < kFiles; ++i) WriteAll(ReleasePath("Data/" + name(i)), std::to_string(i));
  constexpr int kOutside = 4321;
  stdfs::remove(ReleasePath("Data/" + name(kOutside)));
  stdfs::create_symlink("../../appserver.ini", ReleasePath("Data/" + name(kOutside)));
  // The client holds every other file as it is and one it must delete; the rest differ or are
  // missing.
  std::string entries = Entry("Data\\m99999.dat", 1, 1);
  std::vector<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    const std::string file = "Data\\" + name(i);
    if (i == kOutside) {
      entries += Entry(file, 1, 1);
    } else if (i % 2 == 0) {
      entries += EntryOf(file);
    } else {
      if (i % 3 == 0) entries += Entry(file, std::to_string(i).size(), 1);
      expected.push_back("copy \\" + file);
    }
  }
  expected.push_back("delete \\Data\\m99999.dat");
  for (int round = 0; round < 2; ++round) {  // read, then from the checksum cache
    const XmlElement root = ReplyRoot(
        Process("<CLIENTUPDATE action=\"compare_files\"><FILE>" + entries +
                "</FILE><RESOURCE><RESOURCE NAME=\"CLIENT\"/></RESOURCE></CLIENTUPDATE>"));
    std::vector<std::string> actions;
    for (const XmlElement& file : root.ChildElements()) {
      const std::string file_name = file.Attribute("NAME").value_or("");
      if (!file_name.starts_with("\\Data\\m")) continue;
      actions.push_back(file.Attribute("action").value_or("?") + " " + file_name);
      if (actions.back().starts_with("copy") && file.Attribute("CRC") != Crc(file_name.substr(1))) {
        ADD_FAILURE() << "wrong checksum for " << file_name;
      }
    }
    EXPECT_EQ(actions, expected);
  }
}

TEST_F(ClientUpdateTest, FailuresOfTheServerItselfDoNotShowItsPaths) {
  // A named pipe passes for a file by its name but cannot be opened as one.
  ASSERT_EQ(::mkfifo(ReleasePath("Data/pipe.dat").c_str(), 0644), 0);
  const std::string reply = Process(GetFileTask("\\Data\\pipe.dat", 0));
  EXPECT_EQ(ErrorMessage(reply), "Внутренняя ошибка сервера при выполнении задания.");
  EXPECT_EQ(reply.find(dir_.str()), std::string::npos) << reply;
  // The log keeps the details for the administrator.
  std::ifstream in(log_file_);
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("EFOpenError: Не удалось открыть файл"), std::string::npos) << log;
}

TEST_F(ClientUpdateTest, ChangedFilesOfTheReleaseAreNoticed) {
  const std::string name = "Data/catalog.dat";
  const std::string path = ReleasePath(name);
  SetLocalTime(path, Now() - 1.0 / 24);
  const std::string entry = EntryOf("Data\\catalog.dat");
  EXPECT_TRUE(Compare(entry, "<RESOURCE NAME=\"CLIENT\"/>")
                  .count({"copy", "\\servintf.dll", Crc("servintf.dll")}));
  const auto catalog_actions = [&] {
    std::set<Action> only;
    for (const Action& a : Compare(entry, "<RESOURCE NAME=\"CLIENT\"/>"))
      if (std::get<1>(a) == "\\Data\\catalog.dat") only.insert(a);
    return only;
  };
  EXPECT_TRUE(catalog_actions().empty());

  // Same size, new content and time: the new checksum is sent.
  std::string changed = ReadAll(path);
  changed[1000] = static_cast<char>(changed[1000] ^ 0x5A);
  WriteAll(path, changed);
  SetLocalTime(path, Now() - 1.0 / 48);
  EXPECT_EQ(catalog_actions(), (std::set<Action>{{"copy", "\\Data\\catalog.dat", Crc(name)}}));
  const XmlElement part = ReplyRoot(Process(GetFileTask("\\Data\\catalog.dat", 0)));
  const std::vector<std::uint8_t> bytes = Base64ToBytes(FindChildElement(part, "FILE").Text());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), changed.substr(0, 100000));

  // A file removed from the release is deleted on the client; a new one is copied.
  stdfs::remove(path);
  WriteAll(ReleasePath("Data/новый.dat"), "new");
  const std::set<Action> expected = {{"delete", "\\Data\\catalog.dat", ""},
                                     {"copy", "\\Data\\новый.dat", Crc("Data/новый.dat")}};
  std::set<Action> data;
  for (const Action& a : Compare(entry, "<RESOURCE NAME=\"CLIENT\"/>"))
    if (std::get<1>(a).starts_with("\\Data\\") && std::get<1>(a) != "\\Data\\empty.dat")
      data.insert(a);
  EXPECT_EQ(data, expected);
}

}  // namespace
}  // namespace sarnol::testing
