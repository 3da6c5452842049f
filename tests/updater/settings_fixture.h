// What the tests of the settings share: a resource description with the updater itself (never
// offered), a required component and two optional ones, and OK's actions recording what they reach.
#pragma once

#include <functional>
#include <string>

#include "client/platform/runtime/exceptions.h"
#include "client/updater/1_parameters/settings_model.h"

namespace sarnol::testing {

constexpr char kSettingsDescription[] =
    "<RESOURCELIST><RESOURCE>"
    "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление\" REQUIRED=\"1\"><ITEM/></RESOURCE>"
    "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиент\" REQUIRED=\"1\"><ITEM/></RESOURCE>"
    "<RESOURCE NAME=\"REPORTS\" CAPTION=\"Отчёты\" REQUIRED=\"0\"><ITEM/></RESOURCE>"
    "<RESOURCE NAME=\"EXTRA\" CAPTION=\"Дополнения\" REQUIRED=\"0\"><ITEM/></RESOURCE>"
    "</RESOURCE></RESOURCELIST>";

// OK's actions over the state below: the session is active while server_active_; opening it is
// counted and raises Exception(connect_error_) when that is set; the update is counted, runs
// on_update_ and raises Exception "update failed" when update_fails_.
class SettingsActionsRecorder {
 protected:
  SettingsActions Actions() {
    return {[this] { return server_active_; },
            [this] {
              ++opened_;
              if (!connect_error_.empty()) throw Exception(connect_error_);
            },
            [this] {
              ++updates_;
              if (on_update_) on_update_();
              if (update_fails_) throw Exception("update failed");
            }};
  }

  bool server_active_ = false;
  std::string connect_error_;
  bool update_fails_ = false;
  std::function<void()> on_update_;
  int opened_ = 0;
  int updates_ = 0;
};

}  // namespace sarnol::testing
