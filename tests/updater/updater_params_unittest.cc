/*
 * Checks how the updater's settings combine a user's own choice with what the server says, what of
 * that reaches the registry, and how server ini text is merged. The fixture gives a test a
 * registry of its own and a fresh UpdaterParams; the test changes that object through its setters,
 * then asks it, or a second instance loaded from the same registry, for the result. The second
 * instance tells a stored value from one held in memory or worked out on reading.
 */
#include "client/updater/1_parameters/updater_params.h"

#include <gtest/gtest.h>

#include "client/updater/2_description/resource_description.h"
#include "tests/support/private_registry.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol {
namespace {

// The updater's settings live in the registry: each test has one of its own, made first.
class UpdaterParamsTest : private testing::PrivateRegistry, public testing::UpdaterTest {};

// The same settings as stored, read by a second instance.
std::unique_ptr<TUpdaterParams> Reloaded() {
  auto params = std::make_unique<TUpdaterParams>();
  params->Load();
  return params;
}

TEST_F(UpdaterParamsTest, FreshMachineReadsTheDefaults) {
  EXPECT_EQ(UpdaterParams->CurrentSection(), "Updater");
  EXPECT_EQ(UpdaterParams->UpdateKind(), 3);
  EXPECT_EQ(UpdaterParams->ServerUpdateKind(), 1);
  EXPECT_EQ(UpdaterParams->Path(), "");
  EXPECT_EQ(UpdaterParams->ExPathes(), "");
  EXPECT_EQ(UpdaterParams->CheckUpdate(), 1);
  EXPECT_EQ(UpdaterParams->GetClientResource(), std::vector<std::string>{});
  EXPECT_EQ(UpdaterParams->ResDescription(), DefaultResourceDescription());
  EXPECT_EQ(UpdaterParams->GetResDescElement().Xml(),
            ElementFromText(DefaultResourceDescription(), true).Xml());
  EXPECT_EQ(UpdaterParams->CreateUpdateServerIniFile(), nullptr);
}

// Kind 3 gives way to the server's kind only once that was taked: 3 with server 2 reads as 2, but
// stays 3 when taked is false. An effective kind of 0, chosen or from the server, makes
// CheckUpdate read 3 whatever is stored.
TEST_F(UpdaterParamsTest, EffectiveKindFollowsTheServerOnlyForKindThree) {
  struct Case {
    int chosen;
    bool taked;
    int server;
    int effective;
    int check_update;
  } cases[] = {{3, true, 2, 2, 7}, {1, true, 2, 1, 7}, {3, false, 2, 3, 7},
               {0, true, 2, 0, 3}, {3, true, 0, 0, 3}, {4, false, 1, 4, 7}};
  UpdaterParams->SetCheckUpdate(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.chosen << " " << c.taked << " " << c.server);
    UpdaterParams->SetUserUpdateKind(c.chosen);
    UpdaterParams->SetTakedServer(c.taked);
    UpdaterParams->SetServerUpdateKind(c.server);
    EXPECT_EQ(UpdaterParams->UpdateKind(), c.effective);
    EXPECT_EQ(UpdaterParams->CheckUpdate(), c.check_update);
  }
  // The 3 seen for kind 0 is worked out on reading; the stored 7 outlives it.
  EXPECT_EQ(Reloaded()->CheckUpdate(), 7);
}

TEST_F(UpdaterParamsTest, PathEqualToServerPathIsStoredEmpty) {
  UpdaterParams->SetServerPath("\\\\srv\\share");
  EXPECT_EQ(UpdaterParams->Path(), "\\\\srv\\share");
  UpdaterParams->SetPath("\\\\other\\share");
  EXPECT_EQ(Reloaded()->Path(), "\\\\other\\share");
  UpdaterParams->SetPath("\\\\srv\\share");
  // Without a server path to fall back on, Path shows only what is stored.
  UpdaterParams->SetServerPath("");
  EXPECT_EQ(UpdaterParams->Path(), "");  // nothing of the equal text was stored
  UpdaterParams->SetServerPath("\\\\srv\\share");
  UpdaterParams->SetPath("\\\\SRV\\share");  // equal only ignoring case: stored
  UpdaterParams->SetServerPath("");
  EXPECT_EQ(Reloaded()->Path(), "\\\\SRV\\share");
}

TEST_F(UpdaterParamsTest, DescriptionThatIsNoXmlIsReplacedInTheRegistry) {
  UpdaterParams->SetResDescription("not <xml");
  EXPECT_EQ(Reloaded()->ResDescription(), "not <xml");
  // Asking for the element is what repairs the setting; the setter took the broken text as it was.
  EXPECT_EQ(UpdaterParams->GetResDescElement().Name(), "RESOURCELIST");
  EXPECT_EQ(Reloaded()->ResDescription(), DefaultResourceDescription());
}

TEST_F(UpdaterParamsTest, SelectionSplitsStrictlyAtSemicolons) {
  // Nothing is trimmed or dropped: three semicolons give four entries, one with its leading space
  // and one empty.
  UpdaterParams->SetResList("INI; CLIENT;;x");
  EXPECT_EQ(UpdaterParams->GetClientResource(),
            (std::vector<std::string>{"INI", " CLIENT", "", "x"}));
}

TEST(UpdateServerIni, EveryKeyOfTheTextReplacesOrJoinsTheDocument) {
  IniFile ini = IniFile::FromText("[COMMON]\r\nA=1\r\nB=2\r\n[SERVER]\r\nHost=old\r\n");
  // Section names match without regard to case and the spaces around the equals sign are dropped,
  // so Host is replaced, not doubled.
  MergeIniText(ini, "[server]\r\nHost = new\r\nPort=80\r\n[HTTP]\r\nUrl=/x\r\n");
  EXPECT_EQ(ini.ReadString("COMMON", "B", ""), "2");
  EXPECT_EQ(ini.ReadString("SERVER", "Host", ""), "new");
  EXPECT_EQ(ini.ReadString("SERVER", "Port", ""), "80");
  EXPECT_EQ(ini.ReadString("HTTP", "Url", ""), "/x");
}

}  // namespace
}  // namespace sarnol
