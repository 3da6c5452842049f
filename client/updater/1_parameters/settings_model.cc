/*
 * Holds a working copy of the update settings between UpdaterParams and the forms. Load fills the
 * copy, the setters change nothing but the copy, and Save writes it back. Accept saves first, so
 * that the connection and the update that follow find the new values in UpdaterParams. Both are
 * reached through actions whose unset entries are filled in once, at construction.
 */
#include "client/updater/1_parameters/settings_model.h"

#include <algorithm>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/en_error.h"
#include "client/kernel/base/strings.h"
#include "client/kernel/base/user_interface.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/runtime/exceptions.h"
#include "client/updater/1_parameters/updater_params.h"
#include "client/updater/6_update/update_run.h"

namespace sarnol {
namespace {

bool IsOfferedKind(int kind) {
  return kind == SettingsModel::kShareKind || kind == SettingsModel::kServerKind ||
         kind == SettingsModel::kListKind;
}

}  // namespace

SettingsActions WithDefaultActions(SettingsActions actions) {
  if (!actions.is_server_active) actions.is_server_active = [] { return IsServerActive(); };
  if (!actions.open_no_body) {
    actions.open_no_body = [] {
      // Looked up when the action runs, not when the model is built; a null session becomes an
      // Exception, which Accept shows in its error box.
      TNServer* server = NServer();
      if (!server) throw Exception("Server connection is not initialized");
      server->OpenNoBody();
    };
  }
  if (!actions.run_update) actions.run_update = [] { RunUpdate(true); };
  return actions;
}

SettingsModel::SettingsModel(SettingsActions actions)
    : actions_(WithDefaultActions(std::move(actions))) {}

void SettingsModel::Load() {
  const int kind = UpdaterParams->UpdateKind();
  // Kind 3 is not offered. A user's 3 arrives here as the server's kind once the server has named
  // one (3 with a server kind of 1 loads as 1); otherwise it stays 3 and loads as none. Save then
  // stores the loaded kind as the user's own.
  kind_ = IsOfferedKind(kind) ? kind : kNoKind;
  path_ = UpdaterParams->Path();
  ex_pathes_ = UpdaterParams->ExPathes();
  // Without a description the list is left empty rather than as it was.
  components_.clear();
  components_ = SettingsComponents();
}

void SettingsModel::Save() const {
  TUpdaterParams& params = *UpdaterParams;
  params.SetUserUpdateKind(kind_);
  // A path equal to the server's is stored as empty, so the setting goes on following the server's
  // path.
  params.SetPath(path_);
  params.SetExPathes(ex_pathes_);
  std::vector<std::string> names;
  for (const SettingsComponent& component : components_) {
    if (component.ticked) names.push_back(component.name);
  }
  params.SetResList(JoinStrings(names, ";"));
}

bool SettingsModel::SetKind(int kind) {
  if (kind != kNoKind && !IsOfferedKind(kind)) return false;
  kind_ = kind;
  return true;
}

bool SettingsModel::SetTicked(std::size_t index, bool ticked) {
  if (index >= components_.size() || components_[index].required) return false;
  components_[index].ticked = ticked;
  return true;
}

int SettingsModel::CountChecked() const {
  return static_cast<int>(std::count_if(components_.begin(), components_.end(),
                                        [](const SettingsComponent& c) { return c.ticked; }));
}

std::vector<std::string> SettingsModel::ResList() const {
  std::vector<std::string> names;
  for (const SettingsComponent& component : components_) names.push_back(component.name);
  return names;
}

bool SettingsModel::OkEnabled() const {
  return CountChecked() > 0 && ((kind_ == kShareKind && !path_.empty()) || kind_ == kServerKind ||
                                (kind_ == kListKind && !ex_pathes_.empty()));
}

bool SettingsModel::Accept() const {
  Save();
  // Only the remote connection needs a session, and an active one is reused. The settings are
  // already saved when connecting fails.
  if (kind_ == kServerKind && !actions_.is_server_active()) {
    try {
      actions_.open_no_body();
    } catch (const Exception& e) {
      ShowMessageBox("Не удалось подключиться к серверу приложения. \r\r" + UserErrorText(e),
                     MB_OK | MB_ICONERROR);
      return false;
    }
  }
  try {
    actions_.run_update();
  } catch (const Exception&) {
    // The update run has shown its error box; the settings stay for another try.
    return false;
  }
  return true;
}

}  // namespace sarnol
