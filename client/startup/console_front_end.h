// The start-up's console front end: messages on standard error, and in place of the settings
// dialog the text form on the terminal; without a terminal the settings are printed, nothing is
// updated, and the loop gives kSettingsNotShownStatus. While the form waits for a line, the
// watched descriptors (the end-of-session signal, the activation message) and the timers (the job
// manager's) are served. A job started with the progress form shows the console's progress line on
// standard error.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "client/kernel/base/console_ui.h"
#include "client/startup/settings_text_form.h"
#include "client/startup/startup_front_end.h"

namespace sarnol {

class ConsoleFrontEnd : public StartupFrontEnd {
 public:
  // Standard input, output and error; questions and the form only when standard input is a
  // terminal.
  ConsoleFrontEnd();
  ConsoleFrontEnd(platform::NativeHandle input, std::FILE* out, std::FILE* err, bool interactive);
  ~ConsoleFrontEnd() override;

  void InitApplication() override;
  void ShowSettings() override;
  int RunMessageLoop() override;
  std::string ChoiceNote() const override { return choice_note_; }
  void SetChoiceNote(std::string note) { choice_note_ = std::move(note); }

 private:
  // The next line of input, serving the watched descriptors meanwhile; nothing at the end of the
  // input or when the loop was asked to end.
  std::optional<std::string> ReadLine();

  platform::NativeHandle input_;
  std::FILE* out_;
  std::FILE* err_;
  bool interactive_;
  ConsoleUserInterface ui_;
  bool installed_ = false;
  std::unique_ptr<SettingsTextForm> form_;
  std::string choice_note_;
};

}  // namespace sarnol
