// The demo release as the demo and the tests use it: the files it lists are the files of its
// folder, written again the same when the release is made once more over a changed copy, and its
// settings file publishes that folder to the demo's users.
#include "server/demo/demo_release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "client/kernel/codecs/digests.h"
#include "server/settings/server_settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

namespace stdfs = std::filesystem;

TEST(DemoReleaseTest, ListsItsFilesWritesThemAgainAndPublishesThemToItsUsers) {
  TempDir dir;
  const DemoRelease demo = MakeDemoRelease((dir / "demo").string());
  std::vector<std::string> found;
  for (const auto& entry : stdfs::recursive_directory_iterator(demo.folder)) {
    if (!entry.is_regular_file()) continue;
    std::string name = stdfs::relative(entry.path(), demo.folder).string();
    std::replace(name.begin(), name.end(), '/', '\\');
    found.push_back(name);
  }
  std::vector<std::string> listed = demo.files;
  std::sort(found.begin(), found.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(found, listed);

  const stdfs::path catalog = stdfs::path(demo.folder) / "Data" / "catalog.dat";
  const std::string bytes = ReadAll(catalog);
  EXPECT_EQ(bytes.size(), 250000u);
  WriteFile(catalog, "changed");
  MakeDemoRelease(demo.root);
  EXPECT_EQ(ReadAll(catalog), bytes);

  const ServerSettings settings = ServerSettings::Load(demo.settings_file);
  EXPECT_EQ(stdfs::path(settings.release.folder), stdfs::path(demo.folder));
  EXPECT_TRUE(settings.users.Verify(kDemoUser, PasswordDigest(kDemoPassword)));
  EXPECT_TRUE(settings.users.Verify("nobody", PasswordDigest("")));
  EXPECT_FALSE(settings.users.Verify(kDemoUser, PasswordDigest("")));
}

}  // namespace
}  // namespace sarnol::testing
