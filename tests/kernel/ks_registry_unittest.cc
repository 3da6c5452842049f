#include "client/kernel/config/ks_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/platform/runtime/exceptions.h"
#include "tests/kernel/support/ks_registry_values.h"
#include "tests/support/expect_error.h"
#include "tests/support/private_registry.h"

namespace sarnol {
namespace {

using testing::ExpectError;

using platform::RegistryRoot;
using platform::RegistryValue;

class KsRegistryTest : public ::testing::Test {
 protected:
  platform::RegistryStore& Store() { return platform::DefaultRegistryStore(); }

  testing::PrivateRegistry registry_;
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
  // One backslash is added only if the text does not already end in one; a doubled ending is kept
  // as given, not reduced.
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
  // The cases share reg_ and depend on their order: the empty name leaves the section as it was,
  // so the second case still sees "Params" from the first. The word "empty" in any case clears the
  // section, but only as the whole name.
  for (const auto& [given, section] : cases) {
    SCOPED_TRACE(given);
    reg_.SetSectionWithRules(given);
    EXPECT_EQ(reg_.Section(), section);
  }
}

TEST_F(KsRegistryTest, TypedValuesRoundTripInTheirStoredForms) {
  reg_.SetRootSection("\\Software\\Sarnol\\ClientUpdater");
  reg_.SetSection("Params");
  testing::WriteOneOfEachType(reg_);
  EXPECT_FALSE(reg_.Reg().HasOpenKey());

  const std::pair<const char*, RegistryValue> stored[] = {
      {"Bool", RegistryValue::Dword(1)},
      {"Int", RegistryValue::Dword(0xfffffffe)},
      {"Str", RegistryValue::Text("C:\\Клиент \"x\"")},
      {"Exp", RegistryValue::Text("%TEMP%", platform::kRegExpandSz)},
      {"Float", RegistryValue::Binary(std::string("\0\0\0\0\0\0\xf8\x3f", 8))},
      {"Date", RegistryValue::Binary(std::string("\0\0\0\0\0\x25\xe6\x40", 8))},
      {"Time", RegistryValue::Binary(std::string("\0\0\0\0\0\0\xd0\x3f", 8))},
      {"DateTime", RegistryValue::Binary(std::string("\0\0\0\0\x10\x25\xe6\x40", 8))},
      {"Money", RegistryValue::Binary(std::string("\x08\xe2\x01\0\0\0\0\0", 8))},
      {"Bin", RegistryValue::Binary(std::string("\x01\x00\xff", 3))},
  };
  const std::string key = "Software\\Sarnol\\ClientUpdater\\Params";
  for (const auto& [name, value] : stored) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Store().ReadValue(RegistryRoot::kCurrentUser, key, name), value);
  }
  EXPECT_EQ(Store().ValueNames(RegistryRoot::kCurrentUser, key).size(), std::size(stored));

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
  // The default is true here so that a stored zero cannot be mistaken for a missing value.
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
#ifdef _WIN32
  // The system's registry takes any character but the backslash in a name, of at most 255.
  const std::string bad(1000, 'x');
#else
  // The hive file has no way to write a control character in a key's name.
  const std::string bad = "Bad\nName";
#endif
  reg_.SetRootSection("\\Software\\Sarnol\\");
  reg_.SetSection(bad);
  const std::string message =
      "Impossible to open section in the registry, the path:  "
      "HKEY_CURRENT_USER\\Software\\Sarnol\\" +
      bad;
  ExpectError<Exception>([&] { reg_.Open(); }, message);
  ExpectError<Exception>([&] { reg_.ReadInteger("X", 1); }, message);
  ExpectError<Exception>([&] { reg_.WriteInteger("X", 1); }, message);
  ExpectError<Exception>([&] { reg_.ValueExists("X"); }, message);
}

TEST_F(KsRegistryTest, TheLocalMachineIsARootOfItsOwn) {
  reg_.SetTypeSection(tHKEY_LOCAL_MACHINE);
  reg_.SetSection("Vendor");
  reg_.WriteString("Name", "value");
  EXPECT_EQ(Store().ReadValue(RegistryRoot::kLocalMachine, "Software\\Vendor", "Name"),
            RegistryValue::Text("value"));
  EXPECT_FALSE(Store().KeyExists(RegistryRoot::kCurrentUser, "Software"));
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
  // This query opens the key and leaves it open, which is what lets the next DeleteValue succeed.
  // Without it the deletion would return false again, as it did above.
  EXPECT_TRUE(reg_.ValueExists("A"));
  // The lower-case name removes "A", so value names are matched without regard to case.
  EXPECT_TRUE(reg_.DeleteValue("a"));
  EXPECT_FALSE(reg_.DeleteValue("A"));
  EXPECT_FALSE(reg_.ValueExists("A"));
  // Gives the key a subkey, so that DeleteKey below has to remove a whole branch. The section is
  // then set back because DeleteKey acts on the current one.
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
  // Read through the store under the path with single backslashes: the empty part between the two
  // backslashes does not become a level of its own.
  EXPECT_EQ(*Store().ReadValue(RegistryRoot::kCurrentUser,
                               "Software\\Sarnol\\ClientUpdater\\Params", "V"),
            RegistryValue::Dword(5));
}

TEST_F(KsRegistryTest, CurrencyOutsideItsRangeIsNotWritten) {
  ExpectError<ConvertError>([&] { reg_.WriteCurrency("Huge", 1e16); }, ::testing::_);
  EXPECT_FALSE(Store().KeyExists(RegistryRoot::kCurrentUser, "Software"));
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
    Store().DeleteKey(RegistryRoot::kCurrentUser, "Software");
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
