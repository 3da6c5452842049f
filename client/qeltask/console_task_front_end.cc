#include <cstdio>

#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/user_interface.h"
#include "client/platform/os/terminal.h"
#include "client/qeltask/task_front_end.h"

namespace sarnol::qeltask {
namespace {

// The console of qeltask: as the console front end everywhere, except that a confirmation nobody
// can answer (no terminal on standard input) is declined rather than given its default button,
// so that an unattended run never ignores a server's error on nobody's word.
class TaskConsoleUi : public ConsoleUserInterface {
 public:
  TaskConsoleUi() : interactive_(platform::IsTerminal(platform::kStandardInput)) {}
  int MessageDialog(TMsgDlgType type, const std::string& message, const std::string& details,
                    TMsgDlgButtons buttons) override {
    if (interactive_ || type != mtConfirmation) {
      return ConsoleUserInterface::MessageDialog(type, message, details, buttons);
    }
    std::fprintf(stderr, "Вопрос: %s\nОтклонено: нет терминала, на котором можно ответить.\n",
                 ShownLine(message).c_str());
    return mrCancel;
  }

 private:
  bool interactive_;
};

class ConsoleTaskFrontEnd : public TaskFrontEnd {
 public:
  ConsoleTaskFrontEnd() { SetUserInterface(&ui_); }
  ~ConsoleTaskFrontEnd() override { SetUserInterface(nullptr); }
  UserInterface& Ui() override { return ui_; }
  void WaitUntil(const std::function<bool()>& done) override { ui_.RunUntil(done); }
  bool Windowed() const override { return false; }

 private:
  TaskConsoleUi ui_;
};

}  // namespace

std::unique_ptr<TaskFrontEnd> MakeConsoleTaskFrontEnd() {
  return std::make_unique<ConsoleTaskFrontEnd>();
}

}  // namespace sarnol::qeltask
