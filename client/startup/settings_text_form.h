// TSettingsTextForm, the settings dialog as text for the console: the update kind, the source
// folder or list of folders and the components, with the dialog's enabling rules. OK saves the
// choices into UpdaterParams and runs the update; the form then closes accepted. Cancel, or the end
// of the input, closes it without saving. A failed connection or update leaves it open for another
// try. User-interface thread only; UpdaterParams must exist.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/updater/update_run.h"

namespace sarnol {

// What OK reaches beyond the form; unset actions are the program's own.
using TSettingsFormActions = TSettingsActions;

class TSettingsTextForm {
 public:
  // The next line of input without its line end, or nothing at the end of the input.
  using LineReader = std::function<std::optional<std::string>()>;

  // Loads the settings as the dialog does; an error while loading is shown in the error box and
  // the form keeps what was filled in.
  explicit TSettingsTextForm(std::FILE* out, TSettingsFormActions actions = {});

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

  int Kind() const { return kind_; }
  bool OkEnabled() const;
  int CountChecked() const { return FCountChecked; }
  const std::vector<std::string>& ResList() const { return FResList; }
  bool Accepted() const { return accepted_; }

 private:
  struct Item {
    std::string caption;
    bool ticked = false;
    bool required = false;
  };

  void FormCreate();
  void Save();
  void OkActionExecute();
  void Say(const std::string& line) const;

  std::FILE* out_;
  TSettingsFormActions actions_;
  int kind_ = 0;  // 0 none, 1 shared folder, 2 remote connection, 4 extended list
  std::string path_;
  std::string ex_pathes_;
  std::vector<Item> items_;
  int FCountChecked = 0;
  std::vector<std::string> FResList;
  bool closed_ = false;
  bool accepted_ = false;
};

}  // namespace sarnol
