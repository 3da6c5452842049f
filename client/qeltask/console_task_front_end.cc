#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/user_interface.h"
#include "client/qeltask/task_front_end.h"

namespace sarnol::qeltask {

class TConsoleTaskFrontEnd : public ITaskFrontEnd {
 public:
  TConsoleTaskFrontEnd() { SetUserInterface(&ui_); }
  ~TConsoleTaskFrontEnd() override { SetUserInterface(nullptr); }
  IUserInterface& Ui() override { return ui_; }
  void WaitUntil(const std::function<bool()>& done) override { ui_.RunUntil(done); }
  bool Windowed() const override { return false; }

 private:
  ConsoleUserInterface ui_;
};

std::unique_ptr<ITaskFrontEnd> MakeConsoleTaskFrontEnd() {
  return std::make_unique<TConsoleTaskFrontEnd>();
}

}  // namespace sarnol::qeltask
