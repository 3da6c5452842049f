// What the tests of the updater's coordination with the client share: a front end that serves the
// descriptor watches as it pumps, a runtime folder of the test's own for the named objects, and the
// shutdown hook removed at the end.
#pragma once

#include <gtest/gtest.h>

#include "client/kernel/base/console_ui.h"
#include "client/updater/7_client/client_coordination.h"
#include "tests/support/temp_dir.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol::testing {

// A front end that serves the descriptor watches when it pumps, as the real ones do.
class PumpingUserInterface : public RecordingUserInterface {
 public:
  void ProcessMessages() override {
    ++pumped;
    DispatchWatchedDescriptors();
  }
  void ActivateMainWindow() override { ++activated; }
  int activated = 0;
};

class ClientCoordinationTest : public UpdaterTest {
 protected:
  ClientCoordinationTest() { SetUserInterface(&pumping_ui_); }
  ~ClientCoordinationTest() override {
    RemoveShutdownHook();
    SetUserInterface(nullptr);
  }

  TempDir runtime_;
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.str()};
  PumpingUserInterface pumping_ui_;
};

}  // namespace sarnol::testing
