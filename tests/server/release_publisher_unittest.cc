// The release publisher in process: an update keeps the release it began on while a newer one is
// published, the next update gets the new one, a replaced release says once when no update holds
// it any more (not when its folder is published again), and a release that cannot be built leaves
// the current one published.
#include "server/release/release_publisher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/demo/demo_release.h"
#include "server/settings/server_settings.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {
namespace {

TEST(ReleasePublisherTest, UpdatesKeepTheirReleaseAndAReplacedOneSaysWhenItIsFree) {
  TempDir dir;
  const ReleaseSettings first =
      ServerSettings::Load(MakeDemoRelease((dir / "a").string()).settings_file).release;
  const ReleaseSettings second =
      ServerSettings::Load(MakeDemoRelease((dir / "b").string()).settings_file).release;
  std::vector<std::string> notices;
  ReleasePublisher releases(first, [&](const std::string& text) { notices.push_back(text); });
  const std::string first_folder = releases.Current()->Folder();

  EXPECT_EQ(releases.BeginUpdate(1)->Folder(), first_folder);
  EXPECT_EQ(releases.Publish(second)->Folder(), first_folder);  // handed back, and let go
  const std::string second_folder = releases.Current()->Folder();
  ASSERT_NE(second_folder, first_folder);
  EXPECT_EQ(releases.OfSession(1)->Folder(), first_folder);   // the update under way
  EXPECT_EQ(releases.OfSession(2)->Folder(), second_folder);  // a session that began no update
  EXPECT_TRUE(notices.empty());

  EXPECT_EQ(releases.BeginUpdate(1)->Folder(), second_folder);  // its next update
  EXPECT_EQ(notices, std::vector<std::string>{"replaced release " + first.folder +
                                              " is no longer used by any update"});

  // The same folder published again is still in use: its replaced release says nothing.
  releases.Publish(second);
  releases.EndSession(1);
  releases.EndSession(2);
  EXPECT_EQ(notices.size(), 1u);

  ReleaseSettings missing = second;
  missing.folder = (dir / "none").string();
  ExpectError<ENError>([&] { releases.Publish(missing); },
                       "Папка выпуска не найдена: " + missing.folder);
  EXPECT_EQ(releases.Current()->Folder(), second_folder);
  EXPECT_EQ(notices.size(), 1u);
}

}  // namespace
}  // namespace sarnol::testing
