// The listing of a release folder by the masks of its resources.
#include "server/release/release_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;

// The listing walks the release with the client's inventory: masks are relative to the folder,
// ignore letter case, take subfolders only where they name them, and never reach further down.
TEST(ReleaseListingTest, ShowsWhatEachMaskSelectsAndWhatNoneDoes) {
  TempDir dir;
  for (const char* name : {"MainController.exe", "Controls.OCX", "Qel2Clnt.ini", "UPDATER.EXE",
                           "Reports/a.fr3", "Reports/Sub/deep.fr3", "readme.txt", "Data/c.dat"}) {
    stdfs::create_directories((dir / "release" / name).parent_path());
    WriteFile(dir / "release" / name, "x");
  }
  ReleaseSettings release;
  release.folder = (dir / "release").string();
  release.resource_description =
      "<RESOURCELIST><RESOURCE>"
      "<RESOURCE NAME=\"UPDATER\" CAPTION=\"Обновление\" REQUIRED=\"1\"><ITEM>"
      "<ITEM PATH=\"UPDATER.EXE\"/></ITEM></RESOURCE>"
      "<RESOURCE NAME=\"CLIENT\" CAPTION=\"Клиент\" REQUIRED=\"1\"><ITEM>"
      "<ITEM PATH=\"MAINCONTROLLER.EXE\"/><ITEM PATH=\"*.ocx\"/><ITEM PATH=\"Reports\\*.FR3\"/>"
      "<ITEM PATH=\"*.bpl\"/></ITEM></RESOURCE>"
      "<RESOURCE NAME=\"INI\" CAPTION=\"Настройки\"><ITEM><ITEM PATH=\"*.INI\"/></ITEM></RESOURCE>"
      "<RESOURCE NAME=\"EMPTY\"/>"
      "</RESOURCE></RESOURCELIST>";
  EXPECT_EQ(
      ListRelease(release),
      "Release folder " + release.folder +
          "\n"
          "Resource UPDATER \"Обновление\", required, never updated (the updater's own files)\n"
          "  UPDATER.EXE\n"
          "    UPDATER.EXE\n"
          "Resource CLIENT \"Клиент\", required\n"
          "  MAINCONTROLLER.EXE\n"
          "    MainController.exe\n"
          "  *.ocx\n"
          "    Controls.OCX\n"
          "  Reports\\*.FR3\n"
          "    Reports\\a.fr3\n"
          "  *.bpl\n"
          "    (no file)\n"
          "Resource INI \"Настройки\", optional\n"
          "  *.INI\n"
          "    Qel2Clnt.ini\n"
          "Resource EMPTY \"\", optional\n"
          "  (no mask)\n"
          "Files no mask selects\n"
          "  Data\\c.dat\n"
          "  readme.txt\n"
          "  Reports\\Sub\\deep.fr3\n");
}

}  // namespace
}  // namespace sarnol::testing
