// The program's start with the front end that this build and this machine can show: the Qt
// windows where they are built in and a display can be opened, the console otherwise. Returns the
// start-up's exit status; raises nothing.
#pragma once

namespace sarnol {

int StartWithFrontEnd();

}  // namespace sarnol
