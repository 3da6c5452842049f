// The main of the window tests: a QApplication on the offscreen platform, with the user folders
// that Qt and the font cache touch moved into a temporary folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  sarnol::testing::TempDir home;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(name, home.str().c_str(), 1);
  }
  ::setenv("XDG_RUNTIME_DIR", home.str().c_str(), 1);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
