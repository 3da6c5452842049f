// ClientUpdater: keeps the files of the client in its own folder in step with the release the
// application server publishes. The body runs the start-up and ends the process with its status.
#include "client/platform/os/kill_switch.h"
#include "client/ui/property_form.h"
#include "client/updater/switch_list.h"

int main(int argc, char** argv) {
  sarnol::fs::InstallKillSwitchFromEnvironment();
  sarnol::InitSwitchList(argc, argv);
  return sarnol::TPropertyForm::Start();
}
