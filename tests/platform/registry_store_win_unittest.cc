// The registry store on Windows is the system registry: what it writes, the system's own calls
// read back, and the other way round.
#include <gtest/gtest.h>

#include <string>

#include "client/platform/os/registry_store.h"
#include "client/platform/os/wide_text.h"

#define WIN32_LEAN_AND_MEAN
// Keeps windows.h from defining min and max as macros, which would rewrite later uses of those
// names.
#define NOMINMAX 1
#include <windows.h>

namespace sarnol::platform {
namespace {

constexpr RegistryRoot kUser = RegistryRoot::kCurrentUser;

// A key of this test alone below HKEY_CURRENT_USER, removed at the end.
class SystemRegistryTest : public ::testing::Test {
 protected:
  // Process 1234 at tick 5678 gets the key "Software\Sarnol\Tests\Registry 1234-5678", so runs
  // side by side or after a crash do not meet. Only the name is built here; a test starts with the
  // key absent.
  SystemRegistryTest()
      : key_("Software\\Sarnol\\Tests\\Registry " + std::to_string(::GetCurrentProcessId()) + "-" +
             std::to_string(::GetTickCount64())) {}
  ~SystemRegistryTest() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, WideFromUtf8(key_).c_str());
  }

  // An empty argument means the test's key itself, without a trailing backslash.
  std::string Key(const std::string& below = {}) const {
    return below.empty() ? key_ : key_ + "\\" + below;
  }
  // The value's type and bytes as the system reads them.
  std::optional<RegistryValue> SystemValue(const std::string& below, const std::string& name) {
    HKEY key = nullptr;
    // Opening never creates the key. A missing key and a missing value both come back as nullopt,
    // so neither can equal an expected value.
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, WideFromUtf8(Key(below)).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    DWORD type = 0;
    DWORD size = 0;
    const std::wstring wide = WideFromUtf8(name);
    std::optional<RegistryValue> value;
    // The first call has no buffer and only asks for the type and the size in bytes; the second
    // fills a string of that size.
    if (::RegQueryValueExW(key, wide.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      std::string data(size, '\0');
      ::RegQueryValueExW(key, wide.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &size);
      value = RegistryValue{type, data.substr(0, size)};
    }
    ::RegCloseKey(key);
    return value;
  }

  // Not owned by the fixture. Tests are kept apart by key_ alone, so each path they write must go
  // through Key().
  RegistryStore& store_ = DefaultRegistryStore();
  std::string key_;
};

TEST_F(SystemRegistryTest, TypedValuesReachTheSystemRegistryByteForByte) {
  struct Case {
    const char* name;
    RegistryValue value;
  };
  // The empty name is the key's default value. Binary data is given with its length, as a plain
  // literal would end at its first zero byte. "Lines" is UTF-16LE: a, null, b, null and the
  // closing null, five units in 10 bytes.
  const Case cases[] = {
      {"Text", RegistryValue::Text("Привет, C:\\Клиент")},
      {"", RegistryValue::Text("the default value")},
      {"Expandable", RegistryValue::Text("%APPDATA%\\ClientUpdater", kRegExpandSz)},
      {"Number", RegistryValue::Dword(0x0000000C)},
      {"Bytes", RegistryValue::Binary(std::string("\x00\x01\xFF", 3))},
      {"Lines", RegistryValue::Binary(std::string("a\0\0\0b\0\0\0\0\0", 10), kRegMultiSz)},
  };
  for (const Case& c : cases) {
    // Leading, doubled and trailing backslashes must add no empty key: the system finds the value
    // under plain Sub\Deeper. The read through the store then differs in case, which registry
    // names ignore.
    store_.WriteValue(kUser, "\\" + Key("Sub\\\\Deeper") + "\\", c.name, c.value);
    EXPECT_EQ(SystemValue("Sub\\Deeper", c.name), c.value) << c.name;
    EXPECT_EQ(store_.ReadValue(kUser, Key("sub\\DEEPER"), c.name), c.value) << c.name;
  }
  // The default value counts as a name too, so all six cases are listed.
  EXPECT_EQ(store_.ValueNames(kUser, Key("Sub\\Deeper")).size(), std::size(cases));
  EXPECT_EQ(store_.ReadValue(kUser, Key("Sub\\Deeper"), "Missing"), std::nullopt);
  EXPECT_EQ(store_.ReadValue(kUser, Key("Missing"), "Text"), std::nullopt);
}

TEST_F(SystemRegistryTest, KeysAreCreatedListedAndDeletedWithTheirSubkeys) {
  EXPECT_FALSE(store_.KeyExists(kUser, Key()));
  // Creates the missing parents as well, the test's own key included.
  store_.CreateKey(kUser, Key("A\\B\\C"));
  store_.WriteValue(kUser, Key("A\\B"), "V", RegistryValue::Dword(1));
  EXPECT_TRUE(store_.KeyExists(kUser, Key("a\\b\\c")));
  // Lists direct subkeys only: B, but not the C below it.
  EXPECT_EQ(store_.SubKeyNames(kUser, Key("A")), std::vector<std::string>{"B"});

  EXPECT_TRUE(store_.DeleteValue(kUser, Key("A\\B"), "v"));
  // The second deletion finds nothing and reports that by false, not by an exception.
  EXPECT_FALSE(store_.DeleteValue(kUser, Key("A\\B"), "v"));
  EXPECT_TRUE(store_.DeleteKey(kUser, Key("A")));
  EXPECT_FALSE(store_.KeyExists(kUser, Key("A\\B\\C")));
  EXPECT_FALSE(store_.DeleteKey(kUser, Key("A")));
  // The root key itself is never deleted.
  EXPECT_FALSE(store_.DeleteKey(kUser, "\\"));
  EXPECT_TRUE(store_.KeyExists(kUser, "Software"));
}

TEST_F(SystemRegistryTest, CopiesAKeyRecursivelyIntoANewKeyOnly) {
  store_.WriteValue(kUser, Key("From"), "Top", RegistryValue::Text("top"));
  store_.WriteValue(kUser, Key("From\\Inner"), "Deep", RegistryValue::Dword(7));
  ASSERT_TRUE(store_.CopyKeyToNew(kUser, Key("From"), Key("To")));
  EXPECT_EQ(SystemValue("To", "Top"), RegistryValue::Text("top"));
  EXPECT_EQ(SystemValue("To\\Inner", "Deep"), RegistryValue::Dword(7));
  // The source keeps its contents: this is a copy, not a move.
  EXPECT_EQ(SystemValue("From\\Inner", "Deep"), RegistryValue::Dword(7));

  // An existing target and a missing source change nothing.
  store_.WriteValue(kUser, Key("From"), "Top", RegistryValue::Text("changed"));
  EXPECT_FALSE(store_.CopyKeyToNew(kUser, Key("From"), Key("To")));
  // Still the value of the first copy, although the source now says "changed".
  EXPECT_EQ(SystemValue("To", "Top"), RegistryValue::Text("top"));
  EXPECT_FALSE(store_.CopyKeyToNew(kUser, Key("Missing"), Key("Elsewhere")));
  // The failed copy must not leave an empty target key behind.
  EXPECT_FALSE(store_.KeyExists(kUser, Key("Elsewhere")));

  // Into a key below its own source: the source as it was before the copy.
  ASSERT_TRUE(store_.CopyKeyToNew(kUser, Key("From"), Key("from\\Inner\\New\\Copy")));
  EXPECT_EQ(SystemValue("From\\Inner\\New\\Copy", "Top"), RegistryValue::Text("changed"));
  EXPECT_EQ(SystemValue("From\\Inner\\New\\Copy\\Inner", "Deep"), RegistryValue::Dword(7));
  // Writing the target creates New below From\Inner. A copy that read its source while writing
  // would meet New here and nest into itself.
  EXPECT_EQ(store_.SubKeyNames(kUser, Key("From\\Inner\\New\\Copy\\Inner")),
            std::vector<std::string>());
}

TEST_F(SystemRegistryTest, ReadSeesTheRootAndWholeRootChangesAreRefused) {
  store_.WriteValue(kUser, Key(), "Seen", RegistryValue::Dword(3));
  bool seen = false;
  store_.Read(kUser, [&](const RegistryKey& root) {
    const RegistryKey* key = root.FindPath(key_);
    // FindValue gives a pointer, null when the value is absent. The result leaves the callback as
    // a plain bool, which stays false if the callback never runs.
    seen = key && key->FindValue("Seen") && *key->FindValue("Seen") == RegistryValue::Dword(3);
  });
  EXPECT_TRUE(seen);
  bool called = false;
  // The refusal must come before the callback runs, so the flag it would set stays false.
  EXPECT_THROW(store_.Modify(kUser, [&](RegistryKey&) { return called = true; }),
               RegistryException);
  EXPECT_FALSE(called);
}

// The system allows any character but the backslash in a name; the export text has no way to
// write a control character in one.
TEST_F(SystemRegistryTest, NamesWithControlCharactersStayOutOfTheSnapshotOnlyAndGoWithACopy) {
  store_.WriteValue(kUser, Key("Odd\nKey\\Inner"), "Deep", RegistryValue::Dword(1));
  store_.WriteValue(kUser, Key(), "Line\nBreak", RegistryValue::Dword(2));
  store_.WriteValue(kUser, Key("Plain"), "Tab\tName", RegistryValue::Dword(3));
  EXPECT_EQ(SystemValue("Odd\nKey\\Inner", "Deep"), RegistryValue::Dword(1));
  EXPECT_EQ(store_.SubKeyNames(kUser, Key()), (std::vector<std::string>{"Odd\nKey", "Plain"}));

  // ASSERT inside the lambda leaves only the lambda, so this flag tells the test that the callback
  // got to its end.
  bool read = false;
  store_.Read(kUser, [&](const RegistryKey& root) {
    const RegistryKey* key = root.FindPath(key_);
    ASSERT_NE(key, nullptr);
    // The key with a line break is left out together with its Inner subkey, though the direct
    // listing above shows it.
    EXPECT_EQ(key->SubKeyNames(), std::vector<std::string>{"Plain"});
    EXPECT_EQ(key->ValueNames(), std::vector<std::string>());
    ASSERT_NE(key->FindPath("Plain"), nullptr);
    // A tab does not keep a name out of the snapshot, unlike the line breaks.
    EXPECT_NE(key->FindPath("Plain")->FindValue("Tab\tName"), nullptr);
    read = true;
  });
  EXPECT_TRUE(read);

  // A copy into a key below its own source keeps every name.
  ASSERT_TRUE(store_.CopyKeyToNew(kUser, Key(), Key("Plain\\Copy")));
  EXPECT_EQ(SystemValue("Plain\\Copy\\Odd\nKey\\Inner", "Deep"), RegistryValue::Dword(1));
  EXPECT_EQ(SystemValue("Plain\\Copy", "Line\nBreak"), RegistryValue::Dword(2));
  EXPECT_EQ(SystemValue("Plain\\Copy\\Plain", "Tab\tName"), RegistryValue::Dword(3));
  // Elsewhere the system copies.
  ASSERT_TRUE(store_.CopyKeyToNew(kUser, Key("Odd\nKey"), Key("Other")));
  EXPECT_EQ(SystemValue("Other\\Inner", "Deep"), RegistryValue::Dword(1));
}

TEST_F(SystemRegistryTest, AccessThroughAnOpenKeyOfTheSystemRegistry) {
  RegistryAccess access;
  // With false a missing key is not created and the call fails; with true it is created.
  EXPECT_FALSE(access.OpenKey(Key(), false));
  ASSERT_TRUE(access.OpenKey(Key(), true));
  access.WriteValue("Name", RegistryValue::Text("value"));
  EXPECT_EQ(SystemValue("", "Name"), RegistryValue::Text("value"));
  // Takes effect on the key already open: the next write throws and leaves the old value, while
  // reading still works.
  access.SetAccess(RegistryAccessMask::kRead);
  EXPECT_THROW(access.WriteValue("Name", RegistryValue::Text("other")), RegistryException);
  EXPECT_EQ(access.ReadValue("Name"), RegistryValue::Text("value"));
}

}  // namespace
}  // namespace sarnol::platform
