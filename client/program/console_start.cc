// The start of a build without the Qt windows: the console front end in every case.
#include "client/program/front_end_start.h"
#include "client/startup/client_start.h"
#include "client/startup/console_front_end.h"

namespace sarnol {

int StartWithFrontEnd() {
  ConsoleFrontEnd front_end;
  return RunStartupGuarded(front_end);
}

}  // namespace sarnol
