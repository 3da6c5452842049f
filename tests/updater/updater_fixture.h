// What the engine's tests share: a private home (registry hive, boot log) in a temporary folder,
// fresh updater parameters, an empty switch list, and a user interface that records what the
// engine shows instead of printing it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/kernel/base/process_names.h"
#include "client/platform/os/file_system.h"
#include "client/updater/1_parameters/switch_list.h"
#include "client/updater/1_parameters/updater_params.h"
#include "tests/support/boot_log_folder.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {

// Records message boxes, progress windows and event pumping; answers every box with OK.
class RecordingUserInterface : public ConsoleUserInterface {
 public:
  struct Box {
    std::string text;
    unsigned flags;
  };
  struct Progress : ProgressView {
    std::string caption;
    std::vector<std::string> texts;
    int range = 0;
    int position = 0;
    bool closed = false;
    void SetText(const std::string& text) override { texts.push_back(text); }
    void SetRange(int max) override { range = max; }
    void SetPosition(int p) override { position = p; }
    void Close() override { closed = true; }
  };

  RecordingUserInterface() : ConsoleUserInterface(stdin, DevNull(), false) {}

  int MessageBox(const std::string& text, const std::string&, unsigned flags) override {
    boxes.push_back({text, flags});
    return IDOK;
  }
  void ProcessMessages() override { ++pumped; }
  ProgressView* OpenProgress(const std::string& caption) override {
    progresses.push_back(std::make_unique<Progress>());
    progresses.back()->caption = caption;
    return progresses.back().get();
  }

  std::vector<Box> boxes;
  std::vector<std::unique_ptr<Progress>> progresses;
  int pumped = 0;

 private:
  static std::FILE* DevNull() {
    static std::FILE* null = std::fopen("/dev/null", "w");
    return null;
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    ResetProcessNames();
    PrepareTestBootLogFolder(home_ / "data");
    InitUpdaterParams();
    SetUserInterface(&ui_);
  }
  ~UpdaterTest() override {
    SetUserInterface(nullptr);
    UpdaterParams.reset();
    SetSwitchList({});
    BootLogFolder.clear();
    ResetProcessNames();
  }

  // The boot log's lines without their time stamps.
  std::vector<std::string> BootLogLines() const {
    std::vector<std::string> lines;
    if (!fs::FileExists(BootLogFolder + BootLogFileName())) return lines;
    const std::string text = fs::ReadFileBytes(BootLogFolder + BootLogFileName());
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      // "dd.mm.yyyy hh:mm:ss text", or the date alone at midnight.
      std::string line = text.substr(start, end - start);
      const size_t time_end = line.size() > 19 && line[13] == ':' ? 19 : 10;
      lines.push_back(line.substr(time_end + 1));
    }
    return lines;
  }

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.str()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_ / "config").string()};
  ScopedEnv data_env_{"XDG_DATA_HOME", (home_ / "data").string()};
  RecordingUserInterface ui_;
};

}  // namespace sarnol::testing
