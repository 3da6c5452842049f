// The settings model that the dialog and the text form show: what it reads and writes, the rule of
// OK, and what OK does.
#include "client/updater/1_parameters/settings_model.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/kernel/base/user_interface.h"
#include "tests/support/expect_error.h"
#include "tests/updater/settings_fixture.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol {
namespace {

using testing::ExpectError;

class SettingsModelTest : public testing::UpdaterTest, public testing::SettingsActionsRecorder {
 protected:
  SettingsModelTest() { UpdaterParams->SetResDescription(testing::kSettingsDescription); }
};

TEST_F(SettingsModelTest, LoadsAndSavesTheParameters) {
  UpdaterParams->SetUserUpdateKind(4);
  UpdaterParams->SetPath("\\\\srv\\share");
  UpdaterParams->SetExPathes("\\\\a\\x;\\\\b\\y");
  UpdaterParams->SetResList("extra");
  SettingsModel model(Actions());
  model.Load();
  EXPECT_EQ(model.Kind(), 4);
  EXPECT_EQ(model.Path(), "\\\\srv\\share");
  EXPECT_EQ(model.ExPathes(), "\\\\a\\x;\\\\b\\y");
  EXPECT_EQ(model.ResList(), (std::vector<std::string>{"CLIENT", "REPORTS", "EXTRA"}));
  EXPECT_EQ(model.CountChecked(), 2);

  // A required component keeps its tick; an index beyond the list changes nothing.
  EXPECT_FALSE(model.SetTicked(0, false));
  EXPECT_FALSE(model.SetTicked(3, true));
  EXPECT_TRUE(model.SetTicked(1, true));
  EXPECT_TRUE(model.SetTicked(2, false));
  EXPECT_FALSE(model.SetKind(3));
  EXPECT_EQ(model.Kind(), 4);
  EXPECT_TRUE(model.SetKind(1));
  model.SetPath("/srv/other");
  model.Save();
  EXPECT_EQ(UpdaterParams->UserUpdateKind(), 1);
  EXPECT_EQ(UpdaterParams->Path(), "/srv/other");
  EXPECT_EQ(UpdaterParams->ExPathes(), "\\\\a\\x;\\\\b\\y");
  EXPECT_EQ(UpdaterParams->ResList(), "CLIENT;REPORTS");
}

// The effective kind is the one shown; a kind the settings do not offer shows none and is saved so.
TEST_F(SettingsModelTest, LoadsTheEffectiveKind) {
  const struct {
    int chosen;
    bool taken_from_server;
    int server;
    int shown;
  } cases[] = {
      {3, true, 2, 2}, {3, false, 2, 0}, {1, true, 2, 1}, {0, false, 1, 0}, {7, false, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.chosen << " " << c.taken_from_server << " " << c.server);
    UpdaterParams->SetUserUpdateKind(c.chosen);
    UpdaterParams->SetTakedServer(c.taken_from_server);
    UpdaterParams->SetServerUpdateKind(c.server);
    SettingsModel model(Actions());
    model.Load();
    EXPECT_EQ(model.Kind(), c.shown);
    model.Save();
    EXPECT_EQ(UpdaterParams->UserUpdateKind(), c.shown);
  }
}

TEST_F(SettingsModelTest, OkRule) {
  const struct {
    const char* name;
    int kind;
    const char* path;
    const char* ex_pathes;
    bool optional_ticked;  // besides the required component
    bool required_listed;  // false: a description of optional components only
    bool ok;
  } cases[] = {
      {"no kind", 0, "/p", "/a", true, true, false},
      {"share with its path", 1, "/p", "", false, true, true},
      {"share without its path", 1, "", "/a", true, true, false},
      {"remote needs no field", 2, "", "", false, true, true},
      {"list with its folders", 4, "", "/a;/b", false, true, true},
      {"list without its folders", 4, "/p", "", true, true, false},
      {"nothing ticked", 2, "/p", "/a", false, false, false},
      {"one optional ticked", 2, "", "", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterParams->SetResDescription(
        c.required_listed ? testing::kSettingsDescription
                          : "<RESOURCELIST><RESOURCE>"
                            "<RESOURCE NAME=\"A\" CAPTION=\"A\" REQUIRED=\"0\"><ITEM/></RESOURCE>"
                            "</RESOURCE></RESOURCELIST>");
    UpdaterParams->SetResList("");
    SettingsModel model(Actions());
    model.Load();
    ASSERT_TRUE(model.SetKind(c.kind));
    model.SetPath(c.path);
    model.SetExPathes(c.ex_pathes);
    if (c.optional_ticked) {
      ASSERT_TRUE(model.SetTicked(c.required_listed ? 1 : 0, true));
    }
    EXPECT_EQ(model.PathEnabled(), c.kind == 1);
    EXPECT_EQ(model.ExPathesEnabled(), c.kind == 4);
    EXPECT_EQ(model.OkEnabled(), c.ok);
  }
}

// OK saves first, connects only for the remote connection without an active session, and runs the
// update; a failed connection is shown and stops it, a failed update has shown its own box.
TEST_F(SettingsModelTest, Accept) {
  const struct {
    const char* name;
    int kind;
    bool server_active;
    const char* open_error;
    bool update_fails;
    int opened, runs;
    bool accepted;
    const char* box;
  } cases[] = {
      {"shared folder", 1, false, "", false, 0, 1, true, nullptr},
      {"remote, session active", 2, true, "", false, 0, 1, true, nullptr},
      {"remote, connects first", 2, false, "", false, 1, 1, true, nullptr},
      {"remote, connection fails", 2, false, "refused", false, 1, 0, false,
       "Не удалось подключиться к серверу приложения. \r\rrefused"},
      {"update fails", 4, false, "", true, 0, 1, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterParams->SetUserUpdateKind(0);
    ui_.boxes.clear();
    server_active_ = c.server_active;
    connect_error_ = c.open_error;
    opened_ = updates_ = 0;
    int kind_during_run = -1;
    update_fails_ = c.update_fails;
    on_update_ = [&] { kind_during_run = UpdaterParams->UserUpdateKind(); };
    SettingsModel model(Actions());
    model.Load();
    model.SetKind(c.kind);
    EXPECT_EQ(model.Accept(), c.accepted);
    EXPECT_EQ(opened_, c.opened);
    EXPECT_EQ(updates_, c.runs);
    if (c.runs) {
      EXPECT_EQ(kind_during_run, c.kind);
    }
    EXPECT_EQ(UpdaterParams->UserUpdateKind(), c.kind);
    if (c.box) {
      ASSERT_EQ(ui_.boxes.size(), 1u);
      EXPECT_EQ(ui_.boxes[0].text, c.box);
      EXPECT_EQ(ui_.boxes[0].flags, MB_OK | MB_ICONERROR);
    } else {
      EXPECT_TRUE(ui_.boxes.empty());
    }
  }

  // An error of another kind is not the update's own: it passes on.
  update_fails_ = false;
  on_update_ = [] { throw std::runtime_error("out of memory"); };
  SettingsModel model(Actions());
  model.Load();
  model.SetKind(1);
  ExpectError<std::runtime_error>([&] { model.Accept(); }, ::testing::_);
}

}  // namespace
}  // namespace sarnol
