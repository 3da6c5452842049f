#include "client/kernel/base/console_ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "client/kernel/base/en_error.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace sarnol {
namespace {

// Runs one question of a console front end against the given terminal input and returns (result,
// what was printed).
std::pair<int, std::string> RunConsole(bool interactive, std::string input,
                                       const std::function<int(ConsoleUserInterface&)>& ask) {
  char* out_buf = nullptr;
  size_t out_size = 0;
  std::FILE* out = open_memstream(&out_buf, &out_size);
  std::FILE* in =
      input.empty() ? std::fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
  ConsoleUserInterface ui(in, out, interactive);
  const int result = ask(ui);
  std::fclose(in);
  std::fclose(out);
  std::string printed(out_buf, out_size);
  std::free(out_buf);
  return {result, printed};
}

// Runs one message box against the given terminal input and returns (result, what was printed).
std::pair<int, std::string> Ask(const std::string& text, unsigned flags, bool interactive,
                                std::string input = "") {
  return RunConsole(interactive, std::move(input), [&](ConsoleUserInterface& ui) {
    return ui.MessageBox(text, "caption", flags);
  });
}

TEST(ConsoleUserInterface, MessagesAreSingleLinesPrefixedByKind) {
  auto [r, printed] = Ask("Не удалось подключиться к серверу приложения.\r\r QEL-0001 нет связи",
                          MB_ICONERROR | MB_OK, false);
  EXPECT_EQ(r, IDOK);
  EXPECT_EQ(printed, "Ошибка: Не удалось подключиться к серверу приложения. QEL-0001 нет связи\n");
  EXPECT_EQ(Ask("готово", MB_ICONINFORMATION, false).second, "Информация: готово\n");
}

TEST(ConsoleUserInterface, WithoutTerminalQuestionsTakeTheirDefault) {
  struct Case {
    unsigned flags;
    int expected;
  } cases[] = {
      {MB_YESNO | MB_ICONQUESTION, IDYES},
      {MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, IDNO},
      {MB_YESNOCANCEL | MB_ICONWARNING | MB_DEFBUTTON3, IDCANCEL},
      {MB_OKCANCEL, IDOK},
      // The reconnect question answers No, or an unattended run would retry for ever.
      {MB_YESNO | MB_ICONERROR | MB_TASKMODAL, IDNO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(Ask("question", c.flags, false).first, c.expected);
  }
}

TEST(ConsoleUserInterface, OnATerminalTheAnswerIsRead) {
  // Russian words and their English aliases, whole or by their first letter, in any letter case.
  struct Case {
    unsigned flags;
    const char* input;
    int expected;
  } cases[] = {
      {MB_YESNO, "да\n", IDYES},
      {MB_YESNO, "ДА\n", IDYES},
      {MB_YESNO, "Д\n", IDYES},
      {MB_YESNO, "нет\n", IDNO},
      {MB_YESNO, "н\n", IDNO},
      {MB_YESNO, "Нет\n", IDNO},
      {MB_YESNO, "YES\n", IDYES},
      {MB_YESNO, "n\n", IDNO},
      {MB_YESNO, "maybe\nyes\n", IDYES},
      // A letter that begins no word, or only a part of one, is asked again.
      {MB_YESNO, "ж\nд\n", IDYES},
      {MB_YESNO, "не\nnet\nнет\n", IDNO},
      {MB_YESNO | MB_DEFBUTTON2, "\n", IDNO},
      {MB_YESNOCANCEL, "отмена\n", IDCANCEL},
      {MB_YESNOCANCEL, "c\n", IDCANCEL},
      // "о" begins both "ок" and "отмена": asked again.
      {MB_OKCANCEL, "о\nОтмена\n", IDCANCEL},
      // All three words begin with "п".
      {MB_ABORTRETRYIGNORE, "п\nповторить\n", IDRETRY},
      {MB_YESNO | MB_ICONERROR | MB_TASKMODAL, "", IDNO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Ask("q", c.flags, true, c.input).first, c.expected);
  }
  EXPECT_EQ(Ask("q", MB_YESNOCANCEL, true, "c\n").second, "Сообщение: q\n[ДА/нет/отмена]? ");
  EXPECT_EQ(Ask("q", MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2, true, "д\n").second,
            "Вопрос: q\n[да/НЕТ]? ");
}

// Runs one message dialog against the given terminal input and returns (result, what was printed).
std::pair<int, std::string> AskDialog(TMsgDlgType type, const std::string& text,
                                      const std::string& details, TMsgDlgButtons buttons,
                                      bool interactive, std::string input = "") {
  return RunConsole(interactive, std::move(input), [&](ConsoleUserInterface& ui) {
    return ui.MessageDialog(type, text, details, buttons);
  });
}

TEST(ConsoleUserInterface, MessageDialogs) {
  const TMsgDlgButtons ignore_all = MsgDlgButtons({mbYes, mbCancel, mbYesToAll});
  struct Case {
    TMsgDlgType type;
    TMsgDlgButtons buttons;
    bool interactive;
    const char* input;
    int expected;
    const char* printed;
  } cases[] = {
      {mtConfirmation, ignore_all, false, "", mrYes, "Вопрос: m Игнорировать ?\n"},
      {mtConfirmation, ignore_all, true, "да для всех\n", mrYesToAll,
       "Вопрос: m Игнорировать ?\n[ДА/отмена/да для всех]? "},
      {mtConfirmation, ignore_all, true, "yes to all\n", mrYesToAll, nullptr},
      {mtConfirmation, ignore_all, true, "c\n", mrCancel, nullptr},
      {mtConfirmation, ignore_all, true, "О\n", mrCancel, nullptr},
      // "д" and "y" could be either "да" or "да для всех": asked again.
      {mtConfirmation, ignore_all, true, "д\ny\nДа\n", mrYes, nullptr},
      {mtWarning, MsgDlgButtons({mbOK}), true, "", mrOk, "Предупреждение: m Игнорировать ?\n"},
      {mtWarning, 0, false, "", mrCancel, nullptr},
      {mtInformation, MsgDlgButtons({mbOK}), false, "", mrOk, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto [result, printed] =
        AskDialog(c.type, "m\r\nИгнорировать ?", "", c.buttons, c.interactive, c.input);
    EXPECT_EQ(result, c.expected);
    if (c.printed) {
      EXPECT_EQ(printed, c.printed);
    }
  }
  // An error shows its details on a line of their own and has the single button OK.
  EXPECT_EQ(AskDialog(mtError, "", "line 1\r\nline 2", MsgDlgButtons({mbYes, mbNo}), true),
            std::make_pair(int{mrOk}, std::string("Ошибка: Ошибка\nПодробности: line 1 line 2\n")));
}

TEST(ConsoleUserInterface, TheEventLoopServesTimersAndShowsTheirErrors) {
  const auto [result, printed] = RunConsole(false, "", [](ConsoleUserInterface& ui) {
    int fast = 0;
    int slow = 0;
    int slow_id = 0;
    const int fast_id = ui.StartTimer(5, [&] {
      if (++fast == 3) throw ENError::Create("Сбой в таймере", 5);
    });
    // A tick may stop its own timer.
    slow_id = ui.StartTimer(20, [&] {
      ++slow;
      ui.StopTimer(slow_id);
    });
    EXPECT_NE(fast_id, slow_id);
    ui.RunUntil([&] { return fast >= 6; });
    ui.StopTimer(fast_id);
    // The slow timer was due before the sixth fast tick, and ran once.
    EXPECT_EQ(slow, 1);
    EXPECT_EQ(fast, 6);
    // Without timers the loop's wait ends on a descriptor of its own.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(ui.WaitAndServe(10, fds[0]));
    EXPECT_EQ(::write(fds[1], "x", 1), 1);
    EXPECT_TRUE(ui.WaitAndServe(10000, fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
    return fast;
  });
  EXPECT_EQ(result, 6);
  // The error that left a tick went to the general error display, once.
  EXPECT_EQ(printed, "Ошибка: Сбой в таймере\n");
}

// A console whose first error display waits in a loop of its own, as a modal window does.
class ModalErrorConsole : public ConsoleUserInterface {
 public:
  using ConsoleUserInterface::ConsoleUserInterface;
  void ShowException(const std::exception&) override {
    if (++shown > 1) return;
    while (!closes()) WaitAndServe(2);
  }
  int shown = 0;
  std::function<bool()> closes;
};

TEST(ConsoleUserInterface, AFailingTimerWaitsWhileItsErrorIsShown) {
  std::FILE* null = std::fopen("/dev/null", "r+");
  ASSERT_NE(null, nullptr);
  ModalErrorConsole ui(null, null, false);
  int failing = 0;
  int other = 0;
  const int failing_id = ui.StartTimer(1, [&] {
    ++failing;
    throw Exception("Сбой");
  });
  const int other_id = ui.StartTimer(1, [&] { ++other; });
  ui.closes = [&] { return other >= 5; };
  ui.RunUntil([&] { return ui.shown >= 2; });
  // No tick of the failing timer came while its error was shown; the other timer went on.
  EXPECT_EQ(failing, 2);
  EXPECT_GE(other, 5);
  ui.StopTimer(failing_id);
  ui.StopTimer(other_id);
  std::fclose(null);
}

TEST(ConsoleUserInterface, FrontEndChoice) {
  // A display that answers (an X display over TCP) and one that is gone.
  int port = 0;
  const int x_server = testing::BindLoopbackListener(port);
  ASSERT_EQ(::listen(x_server, 4), 0);
  const std::string live = "127.0.0.1:" + std::to_string(port - 6000);
  const std::string gone = "127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort() - 6000);
  struct Case {
    const char* ui;
    std::optional<std::string> display;
    const char* qpa;
    FrontEndReason reason;
  } cases[] = {{"console", live, nullptr, FrontEndReason::kConsoleChosen},
               {nullptr, live, nullptr, FrontEndReason::kWindows},
               {nullptr, std::nullopt, nullptr, FrontEndReason::kNoDisplay},
               {nullptr, gone, nullptr, FrontEndReason::kDisplayNotOpened},
               // The window library is told where to draw: no display is asked for.
               {nullptr, std::nullopt, "offscreen", FrontEndReason::kWindows},
               {nullptr, gone, "offscreen", FrontEndReason::kWindows}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display.value_or("<unset>"));
    testing::ScopedEnv ui("CLIENTUPDATER_UI",
                          c.ui ? std::optional<std::string>(c.ui) : std::nullopt);
    testing::ScopedEnv display("DISPLAY", c.display);
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    testing::ScopedEnv qpa("QT_QPA_PLATFORM",
                           c.qpa ? std::optional<std::string>(c.qpa) : std::nullopt);
    EXPECT_EQ(ChooseFrontEnd(), c.reason);
    EXPECT_EQ(ConsoleFrontEndWanted(), c.reason != FrontEndReason::kWindows);
  }
  ::close(x_server);
}

}  // namespace
}  // namespace sarnol
