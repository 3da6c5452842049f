#include "client/program/qt_front_end.h"

#include <QApplication>
#include <optional>
#include <string>

#include "client/kernel/base/console_ui.h"
#include "client/kernel/session/job_execution.h"
#include "client/platform/os/environment.h"
#include "client/program/front_end_start.h"
#include "client/startup/client_start.h"
#include "client/startup/console_front_end.h"
#include "client/ui/frm_process_action.h"
#include "client/ui/property_form.h"
#include "client/ui/qt_user_interface.h"

namespace sarnol {
namespace {
char kProgramName[] = "ClientUpdater";
}  // namespace

QtFrontEnd::QtFrontEnd() : argv_{kProgramName, nullptr} {}

QtFrontEnd::~QtFrontEnd() {
  form_.reset();
  if (ui_) {
    SetJobProgressDialog(nullptr);
    SetUserInterface(nullptr);
  }
  ui_.reset();
  application_.reset();
}

void QtFrontEnd::InitApplication() {
  if (application_) return;
  application_ = std::make_unique<QApplication>(argc_, argv_);
  ui_ = std::make_unique<QtUserInterface>();
  SetUserInterface(ui_.get());
  InstallQtJobProgressDialog();
}

void QtFrontEnd::ShowSettings() {
  form_ = std::make_unique<TPropertyForm>();
  if (ui_) ui_->SetMainWindow(form_.get());
  form_->show();
}

int QtFrontEnd::RunMessageLoop() {
  // Without a main window (an automatic update) there is no loop to run.
  if (!form_ || !form_->isVisible()) return 0;
  // An end-of-session signal that came before the loop has nothing left to end.
  if (CurrentUserInterface().Terminated()) return 0;
  QApplication::exec();
  return 0;
}

}  // namespace sarnol

namespace sarnol {
namespace {

// The boot-log line of a display that is named but cannot be opened.
std::string DisplayNotOpenedNote() {
  std::string named;
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const std::optional<std::string> value = platform::EnvironmentVariable(variable);
    if (!value || value->empty()) continue;
    named += (named.empty() ? "" : ", ") + std::string(variable) + "=" + *value;
  }
  return "The display cannot be opened (" + named + "): the console is used";
}

}  // namespace

int TPropertyForm::Start() {
  // The front end is chosen before any window library starts, so no display is ever needed for
  // the console.
  const FrontEndReason reason = ChooseFrontEnd();
  if (reason != FrontEndReason::kWindows) {
    ConsoleFrontEnd front_end;
    if (reason == FrontEndReason::kDisplayNotOpened)
      front_end.SetChoiceNote(DisplayNotOpenedNote());
    return RunStartupGuarded(front_end);
  }
  QtFrontEnd front_end;
  return RunStartupGuarded(front_end);
}

int StartWithFrontEnd() {
  return TPropertyForm::Start();
}

}  // namespace sarnol
