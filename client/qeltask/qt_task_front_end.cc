#include <QApplication>
#include <QEventLoop>
#include <QWidget>

#include "client/kernel/base/console_ui.h"
#include "client/qeltask/task_front_end.h"
#include "client/ui/qt_user_interface.h"

namespace sarnol::qeltask {

std::unique_ptr<ITaskFrontEnd> MakeConsoleTaskFrontEnd();

namespace {

char kProgramName[] = "qeltask";

class TQtTaskFrontEnd : public ITaskFrontEnd {
 public:
  TQtTaskFrontEnd() : argv_{kProgramName, nullptr}, application_(argc_, argv_) {
    // The program ends when the task has, not when its last window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    SetUserInterface(&ui_);
  }
  ~TQtTaskFrontEnd() override { SetUserInterface(nullptr); }
  IUserInterface& Ui() override { return ui_; }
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
  QtUserInterface ui_;
};

}  // namespace

std::unique_ptr<ITaskFrontEnd> MakeTaskFrontEnd(FrontEndChoice choice) {
  // Chosen before any window library starts, so that the console needs no display.
  if (choice == FrontEndChoice::kConsole ||
      (choice == FrontEndChoice::kAuto && ConsoleFrontEndWanted())) {
    return MakeConsoleTaskFrontEnd();
  }
  return std::make_unique<TQtTaskFrontEnd>();
}

}  // namespace sarnol::qeltask
