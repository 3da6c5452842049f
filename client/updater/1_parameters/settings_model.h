// SettingsModel, the settings that the dialog and the console's text form show and change: the
// update kind, the shared folder's path, the list of folders and the components to update, with
// the rule that makes OK available and OK itself (save, connect when needed, run the update). The
// forms render the model and pass the user's changes to it. User-interface thread only;
// UpdaterParams must exist.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/updater/2_description/resource_description.h"

namespace sarnol {

// What OK reaches beyond the settings: the process-wide session's state, its anonymous login, and
// an update run with the completion message.
struct SettingsActions {
  std::function<bool()> is_server_active;
  std::function<void()> open_no_body;
  std::function<void()> run_update;
};
// The actions with every unset one the program's own.
SettingsActions WithDefaultActions(SettingsActions actions);

class SettingsModel {
 public:
  // The update kinds the settings offer; none is chosen while the kind is 0.
  static constexpr int kNoKind = 0;
  static constexpr int kShareKind = 1;
  static constexpr int kServerKind = 2;
  static constexpr int kListKind = 4;

  // Unset actions are the program's own.
  explicit SettingsModel(SettingsActions actions = {});

  // Reads the effective update kind (any other than 1, 2 and 4 as none), the path, the list of
  // folders, then the components (see SettingsComponents). Without a resource description it raises
  // ENError "Ошибка в описании ресурсов" with the kind and the two fields read and no components.
  void Load();
  // Writes the kind as the user's own, the path, the list and the names of the ticked components,
  // joined by ";", into UpdaterParams.
  void Save() const;

  int Kind() const { return kind_; }
  // Chooses 0, 1, 2 or 4; false, leaving the kind as it was, for any other value.
  bool SetKind(int kind);
  const std::string& Path() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }
  const std::string& ExPathes() const { return ex_pathes_; }
  void SetExPathes(std::string ex_pathes) { ex_pathes_ = std::move(ex_pathes); }
  // The field that the chosen kind uses: the path for the shared folder, the list for the
  // extended list. The other field keeps its value and is saved all the same.
  bool PathEnabled() const { return kind_ == kShareKind; }
  bool ExPathesEnabled() const { return kind_ == kListKind; }

  const std::vector<SettingsComponent>& Components() const { return components_; }
  // Ticks or unticks a component; false for a required one, which stays ticked, and for an index
  // beyond the list.
  bool SetTicked(std::size_t index, bool ticked);
  int CountChecked() const;
  // The names of all components, in the order listed.
  std::vector<std::string> ResList() const;

  // OK is available once a component is ticked and a kind is chosen whose field, where it has one,
  // is filled in.
  bool OkEnabled() const;
  // OK: saves, then for the remote connection opens the anonymous session when none is active (a
  // failure is shown as "Не удалось подключиться к серверу приложения. " CR CR and the error's
  // message, and OK ends there), then runs the update. True when the update ran to its end; an
  // update that raised Exception has shown its own box. Other exceptions pass on.
  bool Accept() const;

 private:
  SettingsActions actions_;
  int kind_ = kNoKind;
  std::string path_;
  std::string ex_pathes_;
  std::vector<SettingsComponent> components_;
};

}  // namespace sarnol
