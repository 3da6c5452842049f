/*
 * Checks the switch list that these free functions share: a test fills it from a command line or
 * directly, then looks switches up, removes one or joins the entries into text, and the fixture
 * empties it so that nothing reaches the next test.
 */
#include "client/updater/1_parameters/switch_list.h"

#include <gtest/gtest.h>

namespace sarnol {
namespace {

class SwitchListTest : public ::testing::Test {
 protected:
  void TearDown() override { SetSwitchList({}); }
};

TEST_F(SwitchListTest, NamesIgnoreCaseAndValuesFollowTheFirstColon) {
  const char* argv[] = {"ClientUpdater", "/updatemode", "/ini:C:\\Data\\q.ini", "/PREFIX",
                        "/x:1:2"};
  InitSwitchList(5, argv);
  EXPECT_TRUE(HasSwitch("/UPDATEMODE"));
  // A name has to match whole: /UPDATE is only the start of the listed /updatemode.
  EXPECT_FALSE(HasSwitch("/UPDATE"));
  EXPECT_EQ(SwitchValue("/INI", "def"), "C:\\Data\\q.ini");
  EXPECT_EQ(SwitchValue("/prefix", "def"), "");  // bare form only
  EXPECT_EQ(SwitchValue("/ROOTPROCESS", "0"), "0");
  EXPECT_EQ(SwitchValue("/X", ""), "1:2");
}

TEST_F(SwitchListTest, RemoveSwitchDeletesTheBareEntryOnly) {
  // /UpdateMode goes although its case differs; /UPDATEMODE:1 stays because it carries a value.
  SetSwitchList({"/UPDATEMODE:1", "/UpdateMode", "/PREFIX:X"});
  RemoveSwitch("/UPDATEMODE");
  EXPECT_EQ(SwitchList(), (std::vector<std::string>{"/UPDATEMODE:1", "/PREFIX:X"}));
}

// An entry that is empty or holds a blank, a tab or a quote is put in quotes, and an inner quote
// is doubled: say"hi gives "say""hi".
TEST_F(SwitchListTest, TextQuotesEntriesThatNeedIt) {
  struct Case {
    std::vector<std::string> entries;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{""}, "\"\""},
      {{"/PREFIX:X", "/ROOTPROCESS:123"}, "/PREFIX:X /ROOTPROCESS:123"},
      {{"/INI:C:\\My Files\\q.ini", "/A"}, "\"/INI:C:\\My Files\\q.ini\" /A"},
      {{"say\"hi", "a\tb"}, "\"say\"\"hi\" \"a\tb\""},
      // An empty entry inside the list keeps its place; backslashes before a quote are doubled.
      {{"/A", "", "/B"}, "/A \"\" /B"},
      {{R"(/UPDATESHAREPATH:\\srv\Client Files\)"}, R"("/UPDATESHAREPATH:\\srv\Client Files\\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetSwitchList(c.entries);
    EXPECT_EQ(SwitchesText(), c.text);
  }
}

}  // namespace
}  // namespace sarnol
