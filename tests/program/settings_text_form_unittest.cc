// The console's text form of the settings: the dialog's choices, its enabling rules, what OK saves
// and runs, and what Cancel leaves alone.
#include "client/startup/settings_text_form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "client/platform/runtime/exceptions.h"
#include "tests/updater/settings_fixture.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol::testing {
namespace {

using ::testing::HasSubstr;

// Joins the updater's parameters with recorded actions: the form gets its callbacks from
// Actions(), and the tests read from updates_ and opened_ how often it asked for an update or a
// connection. The form prints to out_, a temporary file that disappears when closed.
class SettingsTextFormTest : public UpdaterTest, public SettingsActionsRecorder {
 protected:
  SettingsTextFormTest() : out_(std::tmpfile()) {}
  ~SettingsTextFormTest() override { std::fclose(out_); }

  // Runs the form over the lines; the form's text afterwards.
  bool RunForm(SettingsTextForm& form, std::deque<std::string> lines) {
    // The lambda stands in for the console: it hands out one line per call, then nullopt as the
    // end of input. lines is a copy, so the caller's list stays whole. The result is true after an
    // accepted "ok", false after "cancel" or the end of input.
    return form.Run([&lines]() -> std::optional<std::string> {
      if (lines.empty()) return std::nullopt;
      std::string line = lines.front();
      lines.pop_front();
      return line;
    });
  }
  std::string Printed() {
    std::rewind(out_);
    std::string text;
    // c is an int because fgetc returns EOF outside the range of a byte; the bytes of the Cyrillic
    // text above 0x7F come through unharmed.
    for (int c; (c = std::fgetc(out_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

  std::FILE* out_;
};

// The stored list names just "extra", in lower case, and still ticks EXTRA; CLIENT is ticked
// because it is required. That makes two of three, while ResList() names all three components,
// ticked or not.
TEST_F(SettingsTextFormTest, ShowsTheStoredChoicesWithRequiredComponentsTicked) {
  UpdaterParams->SetResDescription(kSettingsDescription);
  UpdaterParams->SetUserUpdateKind(4);
  UpdaterParams->SetExPathes("\\\\a\\share;\\\\b\\share");
  UpdaterParams->SetResList("extra");

  SettingsTextForm form(out_, Actions());

  EXPECT_EQ(form.Text(),
            "Обновление клиентской части\n"
            "Тип обновления:\n"
            "  ( ) 1 Общая папка\n"
            "        Полный путь (недоступно): \n"
            "  ( ) 2 Удаленное соединение\n"
            "  (*) 4 Расширенный список\n"
            "        Список путей: \\\\a\\share;\\\\b\\share\n"
            "Компоненты:\n"
            "  1 [x] Клиент (обязательный)\n"
            "  2 [ ] Отчёты\n"
            "  3 [x] Дополнения\n"
            "OK: доступно\n");
  EXPECT_EQ(form.CountChecked(), 2);
  EXPECT_EQ(form.ResList(), (std::vector<std::string>{"CLIENT", "REPORTS", "EXTRA"}));
}

// The enabling rules of OK, command by command, from a description of optional components only.
TEST_F(SettingsTextFormTest, OkFollowsKindFieldsAndTicks) {
  // Both components are optional, so the form starts with nothing ticked and OK's need for a
  // component shows by itself.
  UpdaterParams->SetResDescription(
      "<RESOURCELIST><RESOURCE>"
      "<RESOURCE NAME=\"A\" CAPTION=\"A\" REQUIRED=\"0\"><ITEM/></RESOURCE>"
      "<RESOURCE NAME=\"B\" CAPTION=\"B\" REQUIRED=\"0\"><ITEM/></RESOURCE>"
      "</RESOURCE></RESOURCELIST>");
  SettingsTextForm form(out_, Actions());
  const struct {
    const char* command;
    bool ok_enabled;
  } steps[] = {
      {"kind 2", false},       // nothing ticked
      {"1", true},             // a component ticked: the remote connection needs no more
      {"kind 1", false},       // the shared folder needs its path
      {"path \\\\srv", true},  //
      {"path", false},         // cleared
      {"list \\\\a", false},   // not this kind's field: refused
      {"kind 4", false},       // so the list is still empty
      {"list \\\\a;\\\\b", true},
  };
  // One form runs all the steps, so each row builds on the state left by those before it: the tick
  // set by "1" in the second row holds to the end of the table. Moving a row changes what later
  // rows expect.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    form.Execute(step.command);
    EXPECT_EQ(form.OkEnabled(), step.ok_enabled);
  }
  // Kind 4 has its list of paths by now, so the missing tick alone disables OK.
  form.Execute("1");  // unticked again
  EXPECT_EQ(form.CountChecked(), 0);
  EXPECT_FALSE(form.OkEnabled());
}

TEST_F(SettingsTextFormTest, RequiredComponentsCannotBeUnticked) {
  UpdaterParams->SetResDescription(kSettingsDescription);
  SettingsTextForm form(out_, Actions());
  form.Execute("1");
  EXPECT_EQ(form.CountChecked(), 1);
  EXPECT_THAT(form.Text(), HasSubstr("  1 [x] Клиент (обязательный)\n"));
  EXPECT_THAT(Printed(), HasSubstr("Обязательный компонент нельзя снять\n"));
}

// Each refused command says why, in Russian, and changes nothing.
TEST_F(SettingsTextFormTest, RefusedCommandsSayWhy) {
  UpdaterParams->SetResDescription(kSettingsDescription);
  const struct {
    const char* command;
    const char* said;
  } cases[] = {
      {"kind 3", "Тип обновления - 1, 2 или 4\n"},
      {"path /srv/share", "Поле \"Полный путь\" недоступно для этого типа обновления\n"},
      {"list /a;/b", "Поле \"Список путей\" недоступно для этого типа обновления\n"},
      {"ok",
       "OK недоступно: выберите тип обновления, укажите путь, если он нужен, и отметьте "
       "компонент\n"},
      {"9", "Неизвестная команда \"9\". Команды: "},
      {"Отмена!", "Неизвестная команда \"Отмена!\". Команды: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A file for each case, so that starts_with meets this command's message first and not one
    // left by an earlier case.
    std::FILE* out = std::tmpfile();
    SettingsTextForm form(out, Actions());
    const std::string before = form.Text();
    // Execute returns true while the form stays open, which a refused command, "ok" included, does
    // not change.
    EXPECT_TRUE(form.Execute(c.command));
    EXPECT_EQ(form.Text(), before);
    std::rewind(out);
    std::string said;
    for (int ch; (ch = std::fgetc(out)) != EOF;) said += static_cast<char>(ch);
    std::fclose(out);
    EXPECT_TRUE(said.starts_with(c.said)) << said;
  }
  // The cases include "ok", so zero here shows that a refused OK runs no update.
  EXPECT_EQ(updates_, 0);
}

// A POSIX path stays as typed, on the form and in the registry.
TEST_F(SettingsTextFormTest, PathsStayAsTyped) {
  UpdaterParams->SetResDescription(kSettingsDescription);
  SettingsTextForm form(out_, Actions());
  // No component is ticked by command: the required one is enough for OK.
  EXPECT_TRUE(RunForm(form, {"kind 1", "path /srv/share/ClientUpdater", "ok"}));
  EXPECT_EQ(UpdaterParams->Path(), "/srv/share/ClientUpdater");
  // A second form reads the stored values back. Its label lacks "(недоступно)", so kind 1 was
  // saved along with the path.
  SettingsTextForm again(out_, Actions());
  EXPECT_THAT(again.Text(), HasSubstr("        Полный путь: /srv/share/ClientUpdater\n"));
}

TEST_F(SettingsTextFormTest, OkSavesAndRunsTheUpdate) {
  UpdaterParams->SetResDescription(kSettingsDescription);
  SettingsTextForm form(out_, Actions());

  // "3" ticks EXTRA beside the required CLIENT, which gives the stored "CLIENT;EXTRA". The
  // "cancel" after "ok" must never be read, since the form ends at "ok".
  EXPECT_TRUE(RunForm(form, {"kind 1", "path \\\\srv\\share", "3", "ok", "cancel"}));

  EXPECT_EQ(updates_, 1);
  // The shared folder kind updates without connecting to the application server first.
  EXPECT_EQ(opened_, 0);
  EXPECT_EQ(UpdaterParams->UserUpdateKind(), 1);
  EXPECT_EQ(UpdaterParams->Path(), "\\\\srv\\share");
  EXPECT_EQ(UpdaterParams->ResList(), "CLIENT;EXTRA");
}

TEST_F(SettingsTextFormTest, CancelAndTheEndOfInputSaveNothing) {
  for (const std::deque<std::string>& lines :
       {std::deque<std::string>{"kind 2", "3", "cancel"}, std::deque<std::string>{"kind 2", "3"}}) {
    UpdaterParams->SetResDescription(kSettingsDescription);
    // The stored kind differs from the "kind 2" typed into the form, so a choice saved by mistake
    // would show. It is set anew in each round, as both rounds share UpdaterParams.
    UpdaterParams->SetUserUpdateKind(1);
    SettingsTextForm form(out_, Actions());
    EXPECT_FALSE(RunForm(form, lines));
    EXPECT_EQ(UpdaterParams->UserUpdateKind(), 1);
    EXPECT_EQ(UpdaterParams->ResList(), "");
    EXPECT_EQ(updates_, 0);
  }
}

// The remote connection connects first; a failure is shown and the form stays, the choices saved.
// A failed update leaves it open too.
TEST_F(SettingsTextFormTest, FailuresKeepTheFormOpen) {
  UpdaterParams->SetResDescription(kSettingsDescription);
  connect_error_ = "refused";
  SettingsTextForm form(out_, Actions());
  form.Execute("kind 2");
  EXPECT_TRUE(form.Execute("ok"));
  EXPECT_EQ(opened_, 1);
  // The failed connection ends "ok" before the update is tried.
  EXPECT_EQ(updates_, 0);
  ASSERT_EQ(ui_.boxes.size(), 1u);
  EXPECT_EQ(ui_.boxes[0].text, "Не удалось подключиться к серверу приложения. \r\rrefused");
  EXPECT_EQ(ui_.boxes[0].flags, MB_OK | MB_ICONERROR);
  // The kind is saved before the connection is attempted, so it survives the failure.
  EXPECT_EQ(UpdaterParams->UserUpdateKind(), 2);

  // With the connection working again, the second "ok" gets as far as the update, which now fails
  // itself; updates_ counts the attempt all the same.
  connect_error_.clear();
  update_fails_ = true;
  EXPECT_TRUE(form.Execute("ok"));
  EXPECT_EQ(updates_, 1);
  EXPECT_FALSE(form.Accepted());
}

}  // namespace
}  // namespace sarnol::testing
