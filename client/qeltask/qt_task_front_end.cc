#include <QApplication>
#include <QEventLoop>
#include <QWidget>

#include "client/kernel/base/console_ui.h"
#include "client/qeltask/task_front_end.h"
#include "client/ui/qt_user_interface.h"

namespace sarnol::qeltask {

std::unique_ptr<TaskFrontEnd> MakeConsoleTaskFrontEnd();

namespace {

char kProgramName[] = "qeltask";

// The Qt windows of qeltask: messages that ask nothing (the task's warnings and hints, errors) go
// to standard error as on the console, since a command's output is read there and no window
// should wait for a click before the program can end; questions keep their windows.
class TaskQtUi : public QtUserInterface {
 public:
  int MessageBox(const std::string& text, const std::string& caption, unsigned flags) override {
    if ((flags & MB_TYPEMASK) == MB_OK) return console_.MessageBox(text, caption, flags);
    return QtUserInterface::MessageBox(text, caption, flags);
  }
  int MessageDialog(TMsgDlgType type, const std::string& message, const std::string& details,
                    TMsgDlgButtons buttons) override {
    if (buttons == MsgDlgButtons({mbOK})) {
      return console_.MessageDialog(type, message, details, buttons);
    }
    return QtUserInterface::MessageDialog(type, message, details, buttons);
  }
  void ShowException(const std::exception& error) override { console_.ShowException(error); }

 private:
  ConsoleUserInterface console_{stdin, stderr, false};
};

class QtTaskFrontEnd : public TaskFrontEnd {
 public:
  QtTaskFrontEnd() : argv_{kProgramName, nullptr}, application_(argc_, argv_) {
    // The program ends when the task has, not when its last window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    SetUserInterface(&ui_);
  }
  ~QtTaskFrontEnd() override { SetUserInterface(nullptr); }
  UserInterface& Ui() override { return ui_; }
  void WaitUntil(const std::function<bool()>& done) override {
    // The job manager's one-second timer wakes the loop at least once a second.
    while (!done() && !ui_.Terminated()) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
  bool Windowed() const override { return true; }

 private:
  int argc_ = 1;
  char* argv_[2];
  QApplication application_;
  TaskQtUi ui_;
};

}  // namespace

std::unique_ptr<TaskFrontEnd> MakeTaskFrontEnd(FrontEndChoice choice) {
  // Chosen before any window library starts, so that the console needs no display.
  if (choice == FrontEndChoice::kConsole ||
      (choice == FrontEndChoice::kAuto && ConsoleFrontEndWanted())) {
    return MakeConsoleTaskFrontEnd();
  }
  return std::make_unique<QtTaskFrontEnd>();
}

}  // namespace sarnol::qeltask
