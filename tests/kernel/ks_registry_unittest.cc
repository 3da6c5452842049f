#include "client/kernel/config/ks_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/platform/runtime/exceptions.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"

namespace sarnol {
namespace {

using testing::ExpectError;

using platform::RegistryRoot;
using platform::RegistryValue;

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KsRegistryTest : public ::testing::Test {
 protected:
  std::filesystem::path UserFile() const { return dir_ / "config" / "sarnol" / "user.reg"; }
  std::filesystem::path MachineFile() const { return dir_ / "machine.reg"; }
  platform::RegistryStore& Store() { return platform::DefaultRegistryStore(); }

  testing::TempDir dir_;
  testing::ScopedEnv config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  testing::ScopedEnv machine_{"SARNOL_HKLM_FILE", MachineFile().string()};
  TKsRegistry reg_;
};

TEST_F(KsRegistryTest, StartsAtSoftwareOfTheCurrentUserWithAllAccess) {
  EXPECT_EQ(reg_.RootSection(), "\\Software\\");
  EXPECT_EQ(reg_.Section(), "");
  EXPECT_EQ(reg_.TypeSection(), tHKEY_CURRENT_USER);
  EXPECT_EQ(reg_.TypeAccess(), tKEY_ALL_ACCESS);
  reg_.SetTypeAccess(tKEY_ALL_ACCESS);
  EXPECT_EQ(reg_.Reg().Access(), platform::RegistryAccessMask::kAllAccess);
  EXPECT_EQ(reg_.Reg().RootKey(), RegistryRoot::kCurrentUser);
  EXPECT_EQ(TKsRegistry::CreateSection("Params")->Section(), "Params");
}

TEST_F(KsRegistryTest, RootSectionEndsInABackslashUnlessEmpty) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\Software\\X", "\\Software\\X\\"},
      {"\\Software\\X\\", "\\Software\\X\\"},
      {"", ""},
      {"\\Software\\Sarnol\\ClientUpdater\\\\", "\\Software\\Sarnol\\ClientUpdater\\\\"},
  };
  for (const auto& [given, stored] : cases) {
    SCOPED_TRACE(given);
    reg_.SetRootSection(given);
    EXPECT_EQ(reg_.RootSection(), stored);
  }
}

TEST_F(KsRegistryTest, SectionRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"Params", "Params"},     {"", "Params"}, {"EMPTY", ""},
      {"Updater", "Updater"},   {"empty", ""},  {"Empty", ""},
      {"Emptyish", "Emptyish"},
  };
  for (const auto& [given, section] : cases) {
    SCOPED_TRACE(given);
    reg_.SetSectionWithRules(given);
    EXPECT_EQ(reg_.Section(), section);
  }
}

TEST_F(KsRegistryTest, TypedValuesRoundTripInTheirStoredForms) {
  reg_.SetRootSection("\\Software\\Sarnol\\ClientUpdater");
  reg_.SetSection("Params");
  reg_.WriteBool("Bool", true);
  reg_.WriteInteger("Int", -2);
  reg_.WriteString("Str", "C:\\Клиент \"x\"");
  reg_.WriteExpandString("Exp", "%TEMP%");
  reg_.WriteFloat("Float", 1.5);
  reg_.WriteDate("Date", 45352.0);
  reg_.WriteTime("Time", 0.25);
  reg_.WriteDateTime("DateTime", 45352.5);
  reg_.WriteCurrency("Money", 12.34);
  reg_.WriteBinaryData("Bin", "\x01\x00\xff", 3);
  EXPECT_FALSE(reg_.Reg().HasOpenKey());

  EXPECT_EQ(ReadAll(UserFile()),
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_CURRENT_USER]\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software]\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Sarnol]\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Sarnol\\ClientUpdater]\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Sarnol\\ClientUpdater\\Params]\r\n"
            "\"Bool\"=dword:00000001\r\n"
            "\"Int\"=dword:fffffffe\r\n"
            "\"Str\"=\"C:\\\\Клиент \\\"x\\\"\"\r\n"
            "\"Exp\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,00,00\r\n"
            "\"Float\"=hex:00,00,00,00,00,00,f8,3f\r\n"
            "\"Date\"=hex:00,00,00,00,00,25,e6,40\r\n"
            "\"Time\"=hex:00,00,00,00,00,00,d0,3f\r\n"
            "\"DateTime\"=hex:00,00,00,00,10,25,e6,40\r\n"
            "\"Money\"=hex:08,e2,01,00,00,00,00,00\r\n"
            "\"Bin\"=hex:01,00,ff\r\n"
            "\r\n");

  EXPECT_TRUE(reg_.ReadBool("Bool"));
  EXPECT_EQ(reg_.ReadInteger("Int"), -2);
  EXPECT_EQ(reg_.ReadString("Str"), "C:\\Клиент \"x\"");
  EXPECT_EQ(reg_.ReadString("Exp"), "%TEMP%");
  EXPECT_EQ(reg_.ReadFloat("Float"), 1.5);
  EXPECT_EQ(reg_.ReadDate("Date"), 45352.0);
  EXPECT_EQ(reg_.ReadTime("Time"), 0.25);
  EXPECT_EQ(reg_.ReadDateTime("DateTime"), 45352.5);
  EXPECT_EQ(reg_.ReadCurrency("Money"), 12.34);
  char buf[8] = {};
  EXPECT_EQ(reg_.ReadBinaryData("Bin", buf, sizeof buf), 3);
  EXPECT_EQ(std::memcmp(buf, "\x01\x00\xff", 3), 0);
  EXPECT_TRUE(reg_.Reg().HasOpenKey());  // reads leave the key open

  // Defaulting reads of stored values ignore the default.
  EXPECT_TRUE(reg_.ReadBool("Bool", false));
  EXPECT_EQ(reg_.ReadInteger("Int", 7), -2);
  EXPECT_EQ(reg_.ReadString("Str", "d"), "C:\\Клиент \"x\"");
  EXPECT_EQ(reg_.ReadCurrency("Money", 1), 12.34);
}

TEST_F(KsRegistryTest, AnyNonZeroDwordReadsAsTrue) {
  reg_.SetSection("B");
  reg_.WriteInteger("Seven", 7);
  reg_.WriteInteger("Zero", 0);
  EXPECT_TRUE(reg_.ReadBool("Seven"));
  EXPECT_FALSE(reg_.ReadBool("Zero", true));
}

TEST_F(KsRegistryTest, MissingValuesRaiseInStrictReadsAndGiveTheDefaultOtherwise) {
  reg_.SetRootSection("\\Software\\Sarnol\\ClientUpdater\\");
  reg_.SetSection("Updater");
  const std::string message =
      "Parameter Foo not found in the registry, the path: "
      "HKEY_CURRENT_USER\\Software\\Sarnol\\ClientUpdater\\Updater";
  ExpectError<Exception>([&] { reg_.ReadString("Foo"); }, message);
  ExpectError<Exception>([&] { reg_.ReadInteger("Foo"); }, message);
  ExpectError<Exception>([&] { reg_.ReadBool("Foo"); }, message);
  ExpectError<Exception>([&] { reg_.ReadFloat("Foo"); }, message);
  ExpectError<Exception>([&] { reg_.ReadCurrency("Foo"); }, message);
  char buf[4];
  ExpectError<Exception>([&] { reg_.ReadBinaryData("Foo", buf, 4); }, message);

  reg_.SetSection("Fresh");
  EXPECT_EQ(reg_.ReadInteger("Foo", 3), 3);
  EXPECT_EQ(reg_.ReadString("Foo", "dflt"), "dflt");
  EXPECT_TRUE(reg_.ReadBool("Foo", true));
  EXPECT_EQ(reg_.ReadDateTime("Foo", 2.5), 2.5);
  // The defaulting read created the (empty) key.
  EXPECT_TRUE(
      Store().KeyExists(RegistryRoot::kCurrentUser, "Software\\Sarnol\\ClientUpdater\\Fresh"));
  EXPECT_TRUE(Store()
                  .ValueNames(RegistryRoot::kCurrentUser, "Software\\Sarnol\\ClientUpdater\\Fresh")
                  .empty());
}

TEST_F(KsRegistryTest, ValuesOfTheWrongFormRaiseTheRegistryError) {
  reg_.SetSection("Forms");
  reg_.WriteString("Text", "12");
  reg_.WriteInteger("Number", 12);
  reg_.WriteBinaryData("Four", "\x01\x02\x03\x04", 4);
  const std::string path = "HKEY_CURRENT_USER\\Software\\Forms";
  struct Case {
    const char* name;
    std::function<void()> read;
  } cases[] = {
      {"Text", [&] { reg_.ReadInteger("Text"); }},
      {"Text", [&] { reg_.ReadInteger("Text", 0); }},
      {"Text", [&] { reg_.ReadBool("Text", false); }},
      {"Text", [&] { reg_.ReadFloat("Text"); }},
      {"Number", [&] { reg_.ReadString("Number", ""); }},
      {"Four", [&] { reg_.ReadFloat("Four", 0); }},
      {"Four", [&] { reg_.ReadCurrency("Four"); }},
      {"Four", [&] { reg_.ReadInteger("Four"); }},
      {"Number",
       [&] {
         char buf[8];
         reg_.ReadBinaryData("Number", buf, 8);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError<RegistryException>(
        c.read, std::string("Parameter ") + c.name +
                    " in the registry has the wrong type or size, the path: " + path);
  }
  char small[3];
  ExpectError<RegistryException>(
      [&] { reg_.ReadBinaryData("Four", small, 3); },
      "Parameter Four in the registry is longer than 3 bytes, the path: " + path);
}

TEST_F(KsRegistryTest, AKeyThatCannotBeOpenedRaisesTheOpenMessage) {
  reg_.SetRootSection("\\Software\\Sarnol\\");
  reg_.SetSection("Bad\nName");
  const std::string message =
      "Impossible to open section in the registry, the path:  "
      "HKEY_CURRENT_USER\\Software\\Sarnol\\Bad\nName";
  ExpectError<Exception>([&] { reg_.Open(); }, message);
  ExpectError<Exception>([&] { reg_.ReadInteger("X", 1); }, message);
  ExpectError<Exception>([&] { reg_.WriteInteger("X", 1); }, message);
  ExpectError<Exception>([&] { reg_.ValueExists("X"); }, message);
}

TEST_F(KsRegistryTest, ADamagedRegistryFileIsReportedWithItsLine) {
  std::filesystem::create_directories(UserFile().parent_path());
  std::ofstream(UserFile(), std::ios::binary) << "Windows Registry Editor Version 5.00\r\n\r\n"
                                                 "[HKEY_CURRENT_USER\\Software]\r\n"
                                                 "\"x\"=dword:zz\r\n";
  const std::string message = "Файл реестра \"" + UserFile().string() +
                              "\" повреждён в строке 4; он оставлен без изменений";
  ExpectError<RegistryException>([&] { reg_.ReadInteger("x", 0); }, message);
  ExpectError<RegistryException>([&] { reg_.WriteInteger("x", 1); }, message);
}

TEST_F(KsRegistryTest, TheLocalMachineLivesInItsOwnFile) {
  reg_.SetTypeSection(tHKEY_LOCAL_MACHINE);
  reg_.SetSection("Vendor");
  reg_.WriteString("Name", "value");
  EXPECT_NE(ReadAll(MachineFile())
                .find("[HKEY_LOCAL_MACHINE\\Software\\Vendor]\r\n"
                      "\"Name\"=\"value\"\r\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(UserFile()));
  ExpectError<Exception>([&] { reg_.ReadString("Other"); },
                         "Parameter Other not found in the registry, the path: "
                         "HKEY_LOCAL_MACHINE\\Software\\Vendor");
  reg_.SetTypeSection(tHKEY_CURRENT_USER);
  EXPECT_EQ(reg_.ReadString("Name", "none"), "none");
}

TEST_F(KsRegistryTest, AccessMaskLimitsWhatTheKeyAllows) {
  reg_.SetSection("Masked");
  reg_.WriteInteger("V", 1);
  reg_.SetTypeAccess(tKEY_READ);
  EXPECT_EQ(reg_.ReadInteger("V"), 1);
  ExpectError<RegistryException>([&] { reg_.WriteInteger("V", 2); }, ::testing::_);
  EXPECT_FALSE(reg_.Reg().HasOpenKey());  // closed even though the write failed
  reg_.SetTypeAccess(tKEY_WRITE);
  EXPECT_FALSE(reg_.ValueExists("V"));
  reg_.WriteInteger("V", 3);
  reg_.SetTypeAccess(tKEY_ALL_ACCESS);
  EXPECT_EQ(reg_.ReadInteger("V"), 3);
}

TEST_F(KsRegistryTest, DeletesValuesOfTheOpenKeyAndTheWholeKey) {
  reg_.SetSection("Gone");
  reg_.WriteInteger("A", 1);
  reg_.WriteInteger("B", 2);
  EXPECT_FALSE(reg_.DeleteValue("A"));  // no key is open after a write
  EXPECT_TRUE(reg_.ValueExists("A"));
  EXPECT_TRUE(reg_.DeleteValue("a"));
  EXPECT_FALSE(reg_.DeleteValue("A"));
  EXPECT_FALSE(reg_.ValueExists("A"));
  reg_.SetSection("Gone\\Sub");
  reg_.WriteInteger("C", 3);
  reg_.SetSection("Gone");
  EXPECT_TRUE(reg_.DeleteKey());
  EXPECT_FALSE(reg_.DeleteKey());
  EXPECT_FALSE(Store().KeyExists(RegistryRoot::kCurrentUser, "Software\\Gone"));
}

TEST_F(KsRegistryTest, ADoubledBackslashInTheKeyNamesTheSameKey) {
  // The key of a client without a version resource ends in two backslashes.
  reg_.SetRootSection("\\Software\\Sarnol\\ClientUpdater\\\\");
  reg_.SetSection("Params");
  reg_.WriteInteger("V", 5);
  EXPECT_EQ(*Store().ReadValue(RegistryRoot::kCurrentUser,
                               "Software\\Sarnol\\ClientUpdater\\Params", "V"),
            RegistryValue::Dword(5));
}

TEST_F(KsRegistryTest, CurrencyOutsideItsRangeIsNotWritten) {
  ExpectError<ConvertError>([&] { reg_.WriteCurrency("Huge", 1e16); }, ::testing::_);
  EXPECT_FALSE(std::filesystem::exists(UserFile()));
  reg_.WriteCurrency("Neg", -0.0001);
  EXPECT_EQ(reg_.ReadCurrency("Neg"), -0.0001);
}

// The per-version key of the start-up, for version 7.12 and the keys that already exist.
TEST_F(KsRegistryTest, ANewVersionInheritsTheNearestPreviousKey) {
  const auto key_of = [](int minor) {
    return "\\Software\\Sarnol\\ClientUpdater\\7." + std::to_string(minor) + "_A\\";
  };
  struct Case {
    int minor;
    std::vector<int> present;
    int copied_from;  // -1: nothing is copied
  } cases[] = {
      {12, {11, 10}, 11}, {12, {10}, 10}, {12, {9}, -1}, {12, {}, -1},
      {12, {12, 11}, 12}, {1, {0}, 0},    {0, {}, -1},   {2, {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minor);
    std::filesystem::remove_all(dir_ / "config");
    for (int minor : c.present) {
      Store().WriteValue(RegistryRoot::kCurrentUser, key_of(minor) + "Updater", "From",
                         RegistryValue::Dword(static_cast<std::uint32_t>(minor)));
    }
    InheritPreviousVersionKey(key_of, c.minor);
    const auto from =
        Store().ReadValue(RegistryRoot::kCurrentUser, key_of(c.minor) + "Updater", "From");
    if (c.copied_from < 0) {
      EXPECT_FALSE(CurrentUserKeyExists(key_of(c.minor)));
    } else {
      ASSERT_TRUE(from);
      EXPECT_EQ(*from, RegistryValue::Dword(static_cast<std::uint32_t>(c.copied_from)));
    }
    for (int minor : c.present) EXPECT_TRUE(CurrentUserKeyExists(key_of(minor)));
  }
  EXPECT_FALSE(CopyCurrentUserKey("\\Software\\None\\", "\\Software\\New\\"));
}

}  // namespace
}  // namespace sarnol
