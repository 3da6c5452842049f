// The main of the window tests: a QApplication on the offscreen platform, with the user folders
// that Qt and the font cache touch moved into a temporary folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  sarnol::testing::TempDir home;
  for (const char* name :
       {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
    ::setenv(name, home.str().c_str(), 1);
  }
  // The offscreen platform says so for every window whose size limits change or that is raised.
  static const QtMessageHandler qt_handler = qInstallMessageHandler(nullptr);
  qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (text.contains("does not support propagateSizeHints") ||
            text.contains("does not support raise()")) {
          return;
        }
        qt_handler(type, context, text);
      });
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
