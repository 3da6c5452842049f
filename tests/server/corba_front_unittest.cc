// The CORBA front in process: the ORB is the process's, so one front serves at a time; a front
// that is refused leaves the serving one alone, and the next front may serve once it has ended.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/demo/demo_release.h"
#include "server/http/app_server.h"
#include "server/settings/server_settings.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace sarnol::testing {
namespace {

TEST(CorbaFrontTest, OneFrontServesAtATimeAndTheNextOnceItHasEnded) {
  TempDir dir;
  const DemoRelease demo = MakeDemoRelease(dir.str());
  ServerSettings settings = ServerSettings::Load(demo.settings_file);
  settings.log_file = dir.str() + "/requests.log";
  settings.corba_port = 0;

  auto first = std::make_unique<AppServer>(settings);
  first->Bind();
  ASSERT_NE(first->CorbaPort(), 0);
  // Refused twice: a refused front must not give up the claim of the one serving.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    AppServer refused(settings);
    ExpectError<Exception>([&] { refused.Bind(); },
                           "A CORBA front of this process is serving already");
  }
  EXPECT_NE(first->CorbaPort(), 0);

  first.reset();
  AppServer next(settings);
  next.Bind();
  EXPECT_NE(next.CorbaPort(), 0);
}

}  // namespace
}  // namespace sarnol::testing
