// Helpers of the session actions of TNServer (declared in n_server.h and defined in login.cc):
// the text of a work date and the design-time settings. The design-time account is a setting of
// the environment; the system has no built-in account.
#pragma once

#include <string>

#include "client/platform/runtime/date_time.h"

namespace sarnol {

// The folder that InitForDesign looks in for the connection file: SARNOL_DESIGN_FOLDER, by
// default "x:\build\client\" (the file name is appended directly).
std::string DesignFolder();
// The design-time account: SARNOL_DESIGN_LOGIN and SARNOL_DESIGN_PASSWORD (an unset password is
// empty). Raises Exception when no account is set.
void DesignAccount(std::string& login, std::string& password);

}  // namespace sarnol
