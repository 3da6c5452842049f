/*
 * Drives the Qt front end the way the updater does and checks the real widgets that result:
 * message boxes, the progress window, descriptor watches, timers, activation and the end of a
 * session. Calls that open a modal window block, so a test first arms OnModal, whose timer then
 * answers the window from inside the nested event loop. Tests of code that looks up the
 * process-wide front end register a local object with SetUserInterface and set it back to null
 * before that object dies. Tests of events run a real loop through RunApplicationLoop or pump by
 * hand with ProcessMessages. A QApplication has to exist before they run.
 */
#include "client/ui/qt_user_interface.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/process_names.h"
#include "client/kernel/codecs/file_version_info.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/named_mutex.h"
#include "client/platform/os/unique_fd.h"
#include "client/ui/msg_dlg.h"
#include "client/ui/prog_form_window.h"
#include "client/updater/6_update/prog_form.h"
#include "client/updater/7_client/client_coordination.h"
#include "tests/ui/ui_test_support.h"

namespace sarnol {
namespace {

using testing::OnModal;
using testing::SaveShot;

// What a message box showed, and the button the test pressed.
struct SeenBox {
  std::string caption;
  std::string text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::vector<std::string> buttons;
  std::string default_button;
};

// Opens a message box, records it and answers it with the button captioned `press`, or with Esc
// when `press` is empty.
int AnswerBox(QtUserInterface& ui, const std::string& text, unsigned flags,
              const std::string& press, SeenBox& seen, const std::string& shot = "") {
  // Armed before the box opens, because the call at the end blocks until the box is answered. The
  // captured references stay valid for the same reason: this function is still on the stack while
  // the action runs.
  OnModal([&](QWidget* w) {
    auto* box = dynamic_cast<QMessageBox*>(w);
    ASSERT_NE(box, nullptr);
    seen.caption = box->windowTitle().toStdString();
    seen.text = box->text().toStdString();
    seen.icon = box->icon();
    QPushButton* to_press = nullptr;
    for (QAbstractButton* b : box->buttons()) {
      seen.buttons.push_back(b->text().toStdString());
      // An empty `press` matches none of the captions, which leaves to_press null and leads to the
      // Esc branch below. A caption the box does not have ends there too.
      if (b->text().toStdString() == press) to_press = dynamic_cast<QPushButton*>(b);
    }
    // A box without a default button leaves the recorded caption empty.
    if (box->defaultButton()) seen.default_button = box->defaultButton()->text().toStdString();
    if (!shot.empty()) SaveShot(box, shot);
    if (to_press) {
      to_press->click();
    } else {
      QTest::keyClick(box, Qt::Key_Escape);
    }
  });
  return ui.MessageBox(text, "Обновление клиентской части", flags);
}

TEST(QtUserInterface, MessageBoxesShowTheIconAndButtonsOfTheirFlags) {
  struct Case {
    unsigned flags;
    QMessageBox::Icon icon;
    std::vector<std::string> buttons;
    std::string default_button;
    std::string press;
    int result;
  };
  // Each row gives the flags, what the box must show, the answer and the result. In the fourth row
  // MB_DEFBUTTON2 moves the default from "Да" to "Нет", and pressing "Нет" gives IDNO. Rows with
  // an empty `press` are answered with Esc: a box with only "ОК" then returns IDOK, one with
  // "Отмена" returns IDCANCEL.
  const Case cases[] = {
      {MB_OK | MB_ICONINFORMATION, QMessageBox::Information, {"ОК"}, "ОК", "ОК", IDOK},
      {MB_OK | MB_ICONERROR, QMessageBox::Critical, {"ОК"}, "ОК", "", IDOK},
      {MB_YESNO | MB_ICONERROR | MB_TASKMODAL,
       QMessageBox::Critical,
       {"Да", "Нет"},
       "Да",
       "Да",
       IDYES},
      {MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2,
       QMessageBox::Question,
       {"Да", "Нет"},
       "Нет",
       "Нет",
       IDNO},
      {MB_OKCANCEL | MB_ICONWARNING, QMessageBox::Warning, {"ОК", "Отмена"}, "ОК", "", IDCANCEL},
      {MB_YESNOCANCEL, QMessageBox::NoIcon, {"Да", "Нет", "Отмена"}, "Да", "Отмена", IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3,
       QMessageBox::NoIcon,
       {"Прервать", "Повторить", "Пропустить"},
       "Пропустить",
       "Повторить",
       IDRETRY},
      {MB_RETRYCANCEL,
       QMessageBox::NoIcon,
       {"Повторить", "Отмена"},
       "Повторить",
       "Повторить",
       IDRETRY},
  };
  QtUserInterface ui;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // Fresh for each row, since AnswerBox appends to the button list and would otherwise mix in
    // the captions of earlier rows.
    SeenBox seen;
    EXPECT_EQ(AnswerBox(ui, "Текст\r\nвторая строка", c.flags, c.press, seen), c.result);
    EXPECT_EQ(seen.caption, "Обновление клиентской части");
    // The Windows line end of the text passed in reaches the box as a single "\n".
    EXPECT_EQ(seen.text, "Текст\nвторая строка");
    EXPECT_EQ(seen.icon, c.icon);
    // The platform's style orders the buttons of a box; the set is what counts.
    std::vector<std::string> buttons = seen.buttons;
    std::vector<std::string> expected = c.buttons;
    std::sort(buttons.begin(), buttons.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(buttons, expected);
    EXPECT_EQ(seen.default_button, c.default_button);
  }
}

TEST(QtUserInterface, ShowMessageBoxIsCaptionedWithTheApplicationTitle) {
  QtUserInterface ui;
  // ShowMessageBox takes no front end as an argument, so the one under test has to be registered
  // first.
  SetUserInterface(&ui);
  SeenBox seen;
  OnModal([&](QWidget* w) {
    seen.caption = w->windowTitle().toStdString();
    SaveShot(w, "message_box_error");
    QTest::keyClick(w, Qt::Key_Escape);
  });
  EXPECT_EQ(
      ShowMessageBox("Ошибка в процессе обновления. \n\rТекст ошибки: нет файла", MB_ICONERROR),
      IDOK);
  SetUserInterface(nullptr);
  EXPECT_EQ(seen.caption, "Обновление клиентской части");
}

TEST(QtUserInterface, MessageDialogIsTheSystemsDialog) {
  QtUserInterface ui;
  std::string message;
  std::string copied;
  OnModal([&](QWidget* w) {
    auto* dlg = dynamic_cast<TMsgDlg*>(w);
    ASSERT_NE(dlg, nullptr);
    message = dlg->DlgMessage();
    SaveShot(dlg, "message_dialog_ignore_question");
    // The third button must be the one for mbYesToAll, as the result below shows.
    dlg->Buttons().at(2)->click();
  });
  EXPECT_EQ(ui.MessageDialog(mtConfirmation, "Ошибка сервера\r\nИгнорировать ?", "",
                             MsgDlgButtons({mbYes, mbCancel, mbYesToAll})),
            mrYesToAll);
  // Unlike a message box, the dialog hands its text back with "\r\n" intact.
  EXPECT_EQ(message, "Ошибка сервера\r\nИгнорировать ?");
}

TEST(QtUserInterface, ProgressWindow) {
  QtUserInterface ui;
  ProgressView* view = ui.OpenProgress("Обновление файлов программы");
  // The test works through the ProgressView interface, as callers do, and needs the concrete
  // window just to look at its widgets.
  auto* window = dynamic_cast<ProgFormWindow*>(view);
  ASSERT_NE(window, nullptr);
  view->SetRange(3);
  view->SetText("Копируется файл: bin\\Отчёты.dll");
  view->SetPosition(2);
  // Pumps the queued events before the picture is taken and the geometry is read.
  ui.ProcessMessages();
  SaveShot(window, "progress_window");

  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->windowTitle().toStdString(), "Обновление файлов программы");
  EXPECT_EQ(window->size(), QSize(490, 58));
  // Equal limits mean that the user cannot resize the window.
  EXPECT_EQ(window->minimumSize(), window->maximumSize());
  EXPECT_TRUE(window->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_FALSE(window->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(window->font().pixelSize(), 14);
  EXPECT_EQ(window->Picture()->geometry(), QRect(10, 10, 40, 40));
  EXPECT_EQ(window->StatusLabel()->geometry(), QRect(60, 6, 424, 20));
  EXPECT_EQ(window->StatusLabel()->alignment() & Qt::AlignVertical_Mask, Qt::AlignVCenter);
  EXPECT_EQ(window->ProgressBar()->geometry(), QRect(59, 34, 425, 16));
  EXPECT_EQ(window->StatusLabel()->text().toStdString(), "Копируется файл: bin\\Отчёты.dll");
  EXPECT_EQ(window->ProgressBar()->maximum(), 3);
  EXPECT_EQ(window->ProgressBar()->value(), 2);
  const QRect area = window->screen()->availableGeometry();
  // Two pixels of slack absorb the rounding of integer centres and halved sizes.
  EXPECT_NEAR(window->geometry().center().x(), area.center().x(), 2);
  EXPECT_NEAR(window->geometry().center().y(), area.center().y(), 2);

  // Esc leaves the window to its owner.
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_TRUE(window->isVisible());

  // A run without files: an empty bar, not a busy one.
  view->SetRange(0);
  view->SetPosition(0);
  // QProgressBar turns into a busy indicator when minimum and maximum are both 0, so a range of 0
  // must still leave the maximum above the minimum.
  EXPECT_GT(window->ProgressBar()->maximum(), window->ProgressBar()->minimum());
  EXPECT_EQ(window->ProgressBar()->value(), 0);

  view->Close();
  EXPECT_FALSE(window->isVisible());
  // A new window replaces the old one.
  ProgressView* next = ui.OpenProgress("Второе");
  EXPECT_TRUE(dynamic_cast<ProgFormWindow*>(next)->isVisible());
}

TEST(QtUserInterface, ProgressWindowShowsControlsAsCodes) {
  QtUserInterface ui;
  ProgressView* view = ui.OpenProgress("Обновление\x1b]0;owned\x07");
  auto* window = dynamic_cast<ProgFormWindow*>(view);
  ASSERT_NE(window, nullptr);
  view->SetText("Копируется файл: \x1b[2Jа.dll\xc2\x9b");
  EXPECT_EQ(window->windowTitle().toStdString(), "Обновление\\x1b]0;owned\\x07");
  EXPECT_EQ(window->StatusLabel()->text().toStdString(), "Копируется файл: \\x1b[2Jа.dll\\u009b");
  view->Close();
}

TEST(QtUserInterface, ProgressFormDrivesTheWindow) {
  QtUserInterface ui;
  SetUserInterface(&ui);
  {
    TProgForm form;
    form.SetCaption("Обновление файлов программы");
    form.SetStatusText("Ожидание завершения клиента");
    form.Show();
    ProgFormWindow* window = nullptr;
    // The form is not asked for its window; the test finds it as the visible ProgFormWindow among
    // the application's top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* p = dynamic_cast<ProgFormWindow*>(w); p && p->isVisible()) window = p;
    }
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle().toStdString(), "Обновление файлов программы");
    EXPECT_EQ(window->StatusLabel()->text().toStdString(), "Ожидание завершения клиента");
    // Repeating the same text still moves the bar: after five calls it stands at 5 of 100.
    for (int i = 0; i < 5; ++i) form.SetStatus("Ожидание завершения клиента");
    EXPECT_EQ(window->ProgressBar()->maximum(), 100);
    EXPECT_EQ(window->ProgressBar()->value(), 5);
    SaveShot(window, "progress_window_waiting");
  }
  // The form closes its window when it goes.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // A closed window may still be listed as a widget, so the check is that none is visible.
    EXPECT_FALSE(dynamic_cast<ProgFormWindow*>(w) && w->isVisible());
  }
  SetUserInterface(nullptr);
}

TEST(ProgFormWindow, ControlsFollowTheirAnchors) {
  ProgFormWindow window("x");
  window.show();
  // The window opens with its size fixed at 490 by 58, and resize() is clamped to the limits, so
  // they have to be lifted first.
  window.setMinimumSize(0, 0);
  window.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // This is 100 wider and 20 higher than the normal size. The status line therefore grows from 424
  // to 524 in width, and the bar from 425 by 16 to 525 by 36.
  window.resize(590, 78);
  QCoreApplication::processEvents();
  // The status line stretches with the width; the bar with width and height; the picture stays.
  EXPECT_EQ(window.StatusLabel()->geometry(), QRect(60, 6, 524, 20));
  EXPECT_EQ(window.ProgressBar()->geometry(), QRect(59, 34, 525, 36));
  EXPECT_EQ(window.Picture()->geometry(), QRect(10, 10, 40, 40));
}

// A pipe whose read end the front end watches.
struct Pipe {
  Pipe() {
    int fds[2];
    // Aborts because the fatal ASSERT macros cannot be used in a constructor, and a test without
    // its pipe has nothing to check.
    if (::pipe(fds) != 0) std::abort();
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  void Put() const { EXPECT_EQ(::write(write_end.get(), "x", 1), 1); }
  // Takes the one byte that a Put left. A handler has to do this, or the descriptor stays readable
  // and its watch fires again; with nothing written, the read would block.
  void Take() const {
    char c;
    EXPECT_EQ(::read(read_end.get(), &c, 1), 1);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

// Runs the application's event loop until the call at its start ends it, or five seconds pass;
// gives what exec returned (-1 after the time-out).
int RunApplicationLoop(const std::function<void()>& first) {
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
  guard.start(5000);
  // Queued rather than called directly, so that it runs inside exec(). An exit requested before
  // the loop starts would have no effect.
  QTimer::singleShot(0, first);
  return QApplication::exec();
}

TEST(QtUserInterface, WatchedDescriptorsAreServedByTheEventLoopAndByProcessMessages) {
  QtUserInterface ui;
  Pipe a;
  Pipe b;
  int calls_a = 0;
  int calls_b = 0;
  ui.WatchDescriptor(a.read_end.get(), [&] {
    a.Take();
    // The first byte arrives as the loop starts and the second 20 ms later, so the loop ends with
    // 0 only if the watch goes on after its first call.
    if (++calls_a == 2) QCoreApplication::exit(0);
  });
  // A handler may end its own watch.
  ui.WatchDescriptor(b.read_end.get(), [&] {
    b.Take();
    ++calls_b;
    // An empty function ends the watch, here from within the handler being served.
    ui.WatchDescriptor(b.read_end.get(), {});
  });
  EXPECT_EQ(RunApplicationLoop([&] {
              a.Put();
              QTimer::singleShot(20, [&] { a.Put(); });
            }),
            0);
  EXPECT_EQ(calls_a, 2);

  // No loop is running from here on, so ProcessMessages alone has to serve both pipes.
  b.Put();
  a.Put();
  for (int i = 0; i < 3; ++i) ui.ProcessMessages();
  EXPECT_EQ(calls_a, 3);
  EXPECT_EQ(calls_b, 1);
  // The handler of b has ended its own watch, so this byte stays unread and calls_b remains 1.
  b.Put();
  ui.WatchDescriptor(a.read_end.get(), {});
  // Nobody watches a now, so the byte waits in the pipe. The handler installed further down
  // receives it without another Put.
  a.Put();
  for (int i = 0; i < 3; ++i) ui.ProcessMessages();
  EXPECT_EQ(calls_a, 3);
  EXPECT_EQ(calls_b, 1);

  // Watching again replaces the handler.
  int calls_c = 0;
  ui.WatchDescriptor(a.read_end.get(), [&] {
    a.Take();
    ++calls_c;
  });
  ui.ProcessMessages();
  EXPECT_EQ(calls_a, 3);
  EXPECT_EQ(calls_c, 1);
}

TEST(QtUserInterface, TimersTickFromTheEventLoopAndFromProcessMessagesUntilStopped) {
  QtUserInterface ui;
  int ticks = 0;
  // Captured by reference, because the handler needs the number that StartTimer returns only after
  // the handler has been handed over. The first tick comes later, from the loop, when the number
  // is already set.
  int id = 0;
  // A tick may stop its own timer.
  id = ui.StartTimer(5, [&] {
    if (++ticks == 3) {
      ui.StopTimer(id);
      QCoreApplication::exit(0);
    }
  });
  EXPECT_EQ(RunApplicationLoop([] {}), 0);
  EXPECT_EQ(ticks, 3);
  int other = 0;
  const int other_id = ui.StartTimer(1, [&] { ++other; });
  EXPECT_NE(other_id, id);
  // Waits for two ticks and gives up after 2000 rounds of at least 1 ms, so a dead timer fails the
  // check instead of hanging the test.
  for (int i = 0; i < 2000 && other < 2; ++i) {
    QThread::msleep(1);
    ui.ProcessMessages();
  }
  EXPECT_GE(other, 2);
  ui.StopTimer(other_id);
  const int stopped_at = other;
  // Five periods of the 1 ms timer, enough for one still running to tick in the next pump.
  QThread::msleep(5);
  ui.ProcessMessages();
  EXPECT_EQ(other, stopped_at);
  EXPECT_EQ(ticks, 3);
}

// The process-wide front end with the shutdown and activation hook installed, as the start-up
// leaves them; the boot log goes to the test's own data folder.
class ShutdownHookTest : public ::testing::Test {
 protected:
  ShutdownHookTest() {
    SetUserInterface(&ui_);
    PrepareBootLogFolder();
    // Removes the log of an earlier run, so that BootLogTexts returns just the lines written
    // during this test.
    std::filesystem::remove(fs::NativePath(BootLogFolder + BootLogFileName()));
    InstallShutdownHook();
  }
  ~ShutdownHookTest() override {
    // The hook goes before the front end is unregistered. ui_ itself outlives both steps, since
    // members are destroyed after this body.
    RemoveShutdownHook();
    SetUserInterface(nullptr);
  }

  static std::vector<std::string> BootLogTexts() {
    std::ifstream in(fs::NativePath(BootLogFolder + BootLogFileName()));
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
      // "dd.mm.yyyy hh:mm:ss text\r"
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The stamp takes 10 characters for the date, 8 for the time and two spaces, 20 in all.
      // Lines no longer than that are kept whole.
      texts.push_back(line.size() > 20 ? line.substr(20) : line);
    }
    return texts;
  }

  QtUserInterface ui_;
};

TEST_F(ShutdownHookTest, ActivationMessageRestoresTheMinimisedMainWindow) {
  // The first round leaves the main window unnamed, the second names it with SetMainWindow. In
  // both, the minimised window has to come back although another window is visible.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named);
    QDialog window;
    window.setWindowTitle("Обновление клиентской части");
    window.show();
    QWidget other;
    other.show();
    if (named) ui_.SetMainWindow(&window);
    window.showMinimized();
    ASSERT_TRUE(window.isMinimized());
    // Addressed to this process's own instance name. The waits below run the event loop, in which
    // the message is handled.
    ASSERT_TRUE(platform::SendActivationMessage(InstanceName()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isMinimized(); }, 5000));
    if (named) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; }, 5000));
    }
    EXPECT_TRUE(window.isVisible());
  }
}

TEST_F(ShutdownHookTest, EndOfSessionEndsTheRunningLoop) {
  const std::string quitted =
      "ClientUpdater Client " + TFileVersionInfo().GetExeVerStr(true) + " successfully quitted.";
  // The signal ends the application's loop and the modal loop running inside it alike.
  QDialog modal;
  EXPECT_EQ(RunApplicationLoop([&] {
              // Queued before modal.exec() blocks, so the signal is raised while the inner loop
              // runs. A result of 0 rather than -1 shows that both loops ended before the
              // five-second guard.
              QTimer::singleShot(0, [] { ::raise(SIGTERM); });
              modal.exec();
            }),
            0);
  EXPECT_TRUE(ui_.Terminated());
  EXPECT_EQ(BootLogTexts(),
            (std::vector<std::string>{"System shutdown signal received.", quitted}));
}

TEST(QtUserInterface, TerminateEndsARunningLoopAndSparesLaterBoxes) {
  QtUserInterface ui;
  EXPECT_EQ(RunApplicationLoop([&] { ui.Terminate(); }), 0);
  EXPECT_TRUE(ui.Terminated());
  // Asked again with no loop running: a message box shown afterwards still waits for its answer.
  ui.Terminate();
  SeenBox seen;
  EXPECT_EQ(AnswerBox(ui, "Текст", MB_YESNO, "Да", seen), IDYES);
}

}  // namespace
}  // namespace sarnol
