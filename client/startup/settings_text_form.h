// SettingsTextForm, the settings dialog as text for the console: it shows the settings model (the
// update kind, the source folder or list of folders and the components, with the dialog's enabling
// rules) and passes its commands to it. OK saves the
// choices into UpdaterParams and runs the update; the form then closes accepted. Cancel, or the end
// of the input, closes it without saving. A failed connection or update leaves it open for another
// try. User-interface thread only; UpdaterParams must exist.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/updater/1_parameters/settings_model.h"

namespace sarnol {

// What OK reaches beyond the form; unset actions are the program's own.
using SettingsFormActions = SettingsActions;

class SettingsTextForm {
 public:
  // The next line of input without its line end, or nothing at the end of the input.
  using LineReader = std::function<std::optional<std::string>()>;

  // Loads the settings as the dialog does; an error while loading is shown in the error box and
  // the form keeps what was filled in.
  explicit SettingsTextForm(std::FILE* out, SettingsFormActions actions = {});

  // The form as text: the kinds with the selected one marked, the two fields, the components
  // ticked or not (required ones marked), and whether OK is available.
  std::string Text() const;
  void Print() const;

  // Prints the form and the commands, then reads commands until the form closes; true when it
  // closed after a successful OK.
  bool Run(const LineReader& read_line);
  // One command: "kind 1", "kind 2" or "kind 4", "path <folder>", "list <folders>", the number of a
  // component (toggles its tick), "ok", "cancel". False once the form has closed.
  bool Execute(const std::string& command);

  int Kind() const { return model_.Kind(); }
  bool OkEnabled() const { return model_.OkEnabled(); }
  int CountChecked() const { return model_.CountChecked(); }
  std::vector<std::string> ResList() const { return model_.ResList(); }
  bool Accepted() const { return accepted_; }

 private:
  void Say(const std::string& line) const;

  std::FILE* out_;
  SettingsModel model_;
  bool closed_ = false;
  bool accepted_ = false;
};

}  // namespace sarnol
