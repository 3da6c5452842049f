// The names the start-up settles from the switches and the client executable's version.
#include "client/startup/client_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/kernel/base/process_names.h"
#include "tests/support/version_images.h"
#include "tests/support/write_file.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol::testing {
namespace {

struct KeyCase {
  const char* name;
  std::vector<std::string> switches;
  // When false the file still exists but holds plain text, so the case is a missing version, not a
  // missing file.
  bool versioned;  // the client executable carries version 7.12
  const char* key;
  const char* log_prefix;
};

// WithParamInterface adds the parameter to a fixture that is already a test class. The leading
// colons matter: inside sarnol::testing, a bare testing would find this namespace.
class RegistryKeyTest : public UpdaterTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(RegistryKeyTest, JoinsVersionPrefixAndName) {
  const KeyCase& c = GetParam();
  const std::string client = (home_ / "MainController.exe").string();
  if (c.versioned) {
    WriteVersionedPe(client, 7, 12, 3, 45);
  } else {
    WriteFile(client, "no version here");
  }
  // The switches must be in place before the names are settled, since the call below is given only
  // the client's path.
  SetSwitchList(c.switches);

  InitNamesAndRegistryKey(fs::WindowsPath(client));

  EXPECT_EQ(RegistryKey, c.key);
  // The log prefix follows /PREFIX alone; /REGNAME changes only the key.
  EXPECT_EQ(LogPrefix, c.log_prefix);
  EXPECT_EQ(NamePrefix, c.log_prefix);
}

// The case names become test name suffixes, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Names, RegistryKeyTest,
    ::testing::Values(
        KeyCase{"NoSwitches", {}, true, "\\Software\\Sarnol\\ClientUpdater\\7.12\\", ""},
        KeyCase{"Prefix", {"/PREFIX:A"}, true, "\\Software\\Sarnol\\ClientUpdater\\7.12_A\\", "A"},
        KeyCase{"PrefixAndName",
                {"/REGNAME:B", "/prefix:A"},
                true,
                "\\Software\\Sarnol\\ClientUpdater\\7.12_A_B\\",
                "A"},
        KeyCase{"Name", {"/RegName:B"}, true, "\\Software\\Sarnol\\ClientUpdater\\7.12_B\\", ""},
        // Without a version the load-time key, which ends in a backslash, gets one more.
        KeyCase{"Unversioned", {}, false, "\\Software\\Sarnol\\ClientUpdater\\\\", ""},
        KeyCase{"UnversionedName",
                {"/REGNAME:B"},
                false,
                "\\Software\\Sarnol\\ClientUpdater\\_B\\",
                ""}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace sarnol::testing
