// What the user of ClientUpdater reads in the common situations, end to end: the exact Russian
// line on the console, without the program's internals (class names, XML, English system texts),
// while the boot log keeps the class name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "client/platform/os/file_system.h"
#include "server/sessions/user_store.h"
#include "tests/program/program_fixture.h"

namespace sarnol::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The lines of standard error that report an error to the user.
std::vector<std::string> ErrorLines(const std::string& err) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(start, end - start);
    if (line.starts_with("Ошибка: ")) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The words of Latin letters in a text the user reads, outside double quotes (where a path or a
// typed value stands as the user knows it): a class name, an XML tag or an English system text
// shows up here.
std::vector<std::string> LatinWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  for (const char c : text + " ") {
    if (c == '"') quoted = !quoted;
    const bool latin = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (latin && !quoted) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// What the situation starts from.
enum class Arrange {
  kNothing,            // no connection file
  kUnreachableServer,  // a connection file naming a port where nothing listens
  kServer,             // the demo release served over HTTP (remote connection)
  kRefusingServer,     // the same, but the anonymous user has a password
  kDamagedRegistry,    // the server, and a line of the user's registry that does not parse
};

struct MessageCase {
  const char* name;
  Arrange arrange;
  std::vector<std::string> arguments;
  // The error line the user reads (with the console's "Ошибка: " label).
  std::string expected;
  // The expected line is only the start of what the user reads: the transport adds the text of
  // its own failure, which is not checked here.
  bool prefix = false;
  // A line of the boot log, when the error is logged with its class name; "<ini>" stands for the
  // connection file's name, "<reg>" for the registry file's.
  std::string logged;
};

void PrintTo(const MessageCase& c, std::ostream* out) {
  *out << c.name;
}

class UserMessagesTest : public ProgramTest, public ::testing::WithParamInterface<MessageCase> {
 protected:
  void ArrangeSituation(Arrange arrange) {
    switch (arrange) {
      case Arrange::kNothing:
        break;
      case Arrange::kUnreachableServer:
        WriteConnectionFile(UnreachableUrl());
        break;
      case Arrange::kRefusingServer:
        // Its login with the empty password is refused by the server's error document.
        adjust_server_ = [](ServerSettings& settings) {
          settings.users.AddUser(UserStore::kAnonymousUser,
                                 UserStore::MakeStoredDigest("secret", 1));
        };
        StartServer("2");
        break;
      case Arrange::kServer:
        StartServer("2");
        break;
      case Arrange::kDamagedRegistry:
        StartServer("2");
        WriteRegistry("[HKEY_CURRENT_USER\\Software]\r\n\"x\"=dword:zz\r\n");
        break;
    }
  }
  std::string ConnectionFileName() const { return (client_folder_ / "Qel2Clnt.ini").string(); }
  std::string RegistryFileName() const { return (dir_ / "home/config/sarnol/user.reg").string(); }
};

TEST_P(UserMessagesTest, TheUserReadsOneRussianLineWithoutInternals) {
  const MessageCase& c = GetParam();
  ArrangeSituation(c.arrange);

  const ProgramRun run = Run(c.arguments);

  std::string expected = c.expected;
  std::string logged = c.logged;
  for (std::string* text : {&expected, &logged}) {
    for (const auto& [name, value] :
         {std::pair{"<ini>", ConnectionFileName()}, std::pair{"<reg>", RegistryFileName()}}) {
      if (const size_t at = text->find(name); at != std::string::npos) {
        text->replace(at, 5, value);
      }
    }
  }
  const std::vector<std::string> lines = ErrorLines(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  if (c.prefix) {
    EXPECT_THAT(lines[0], ::testing::StartsWith(expected));
    // Whatever the transport adds, the start-up adds neither a class name nor mark-up.
    for (const char* internal : {"Error:", "Exception", "<", "CDATA"}) {
      EXPECT_THAT(lines[0], ::testing::Not(HasSubstr(internal))) << internal;
    }
  } else {
    EXPECT_EQ(lines[0], expected);
    EXPECT_THAT(LatinWords(lines[0]), IsEmpty()) << lines[0];
  }
  if (!logged.empty()) {
    EXPECT_THAT(LogEvents(BootLog()), Contains(logged));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Situations, UserMessagesTest,
    ::testing::Values(
        MessageCase{"ServerUnreachable",
                    Arrange::kUnreachableServer,
                    {"/UPDATEMODE"},
                    "Ошибка: Не удалось подключиться к серверу приложения. Нет соединения с "
                    "сервером приложений. Сервер отказал в соединении"},
        MessageCase{"LoginRefusedByTheServer",
                    Arrange::kRefusingServer,
                    {"/UPDATEMODE"},
                    "Ошибка: Не удалось подключиться к серверу приложения. Неверное имя "
                    "пользователя или пароль."},
        MessageCase{"MissingConnectionFile",
                    Arrange::kNothing,
                    {"/UPDATEMODE"},
                    "Ошибка: Не найден файл параметров \"<ini>\"",
                    false,
                    "ENError: Не найден файл параметров \"<ini>\""},
        MessageCase{"RootProcessNotANumber",
                    Arrange::kServer,
                    {"/UPDATEMODE", "/ROOTPROCESS:abc"},
                    "Ошибка: Ошибка в процессе обновления.  Текст ошибки: \"abc\" не является "
                    "целым числом"},
        // The last-chance handler: the user reads the message, the boot log the class and what
        // the reader found.
        MessageCase{"DamagedRegistry",
                    Arrange::kDamagedRegistry,
                    {"/UPDATEMODE"},
                    "Ошибка: Файл реестра \"<reg>\" повреждён в строке 4; он оставлен без "
                    "изменений",
                    false,
                    "ERegistryException: Файл реестра \"<reg>\" повреждён в строке 4; он оставлен "
                    "без изменений (line 4: dword: must be followed by 1 to 8 hex digits)"}),
    [](const auto& test) { return std::string(test.param.name); });

// A client folder the user may not write: the update says so in Russian, and the boot log keeps
// the system's own text after it.
class UserMessageTest : public ProgramTest {};

TEST_F(UserMessageTest, AClientFolderThatCannotBeWrittenIsReportedInRussian) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  StartServer("2");
  ASSERT_EQ(::chmod(client_folder_.c_str(), 0555), 0);

  const ProgramRun run = Run({"/UPDATEMODE"});
  ::chmod(client_folder_.c_str(), 0755);

  const std::string staged = (client_folder_ / "Controls.ocx.~new").string();
  const std::string shown =
      "Ошибка в процессе обновления.  Текст ошибки: Не удалось создать файл \"" + staged +
      "\". Доступ запрещён";
  EXPECT_THAT(ErrorLines(run.err), ::testing::ElementsAre("Ошибка: " + shown)) << run.err;
  EXPECT_THAT(BootLog(), HasSubstr("Текст ошибки: Не удалось создать файл \"" + staged +
                                   "\". Доступ запрещён (Permission denied)\r\n"));
}

// A command the text form of the settings does not know is named in Russian with the commands it
// does know, and the form stays open.
TEST_F(UserMessageTest, TheSettingsTextFormExplainsABadCommandInRussian) {
  WriteConnectionFile(UnreachableUrl());
  const pid_t pid = StartOnTerminal({});
  ASSERT_GT(pid, 0);
  const std::string commands =
      "Команды: kind 1|2|4 - тип обновления, path <папка> - полный путь, list <папки через ;> - "
      "список путей, <номер компонента> - отметить или снять отметку, ok - принять, cancel - "
      "отмена";
  // The form, the commands and the prompt.
  ASSERT_TRUE(ReadUntil(commands + "\r\n> ")) << screen_;
  Type("frobnicate 7");
  EXPECT_TRUE(
      ReadUntil("frobnicate 7\r\nНеизвестная команда \"frobnicate 7\". " + commands + "\r\n"))
      << screen_;
  Type("cancel");
  EXPECT_NE(WaitFor(pid), -1);
}

}  // namespace
}  // namespace sarnol::testing
