/*
 * These tests check how TParams keeps named, typed values in memory and mirrors them to a registry
 * key below HKEY_CURRENT_USER. SetParam changes memory, then calls the listeners of that name,
 * then writes the registry, and the listeners here log what they find stored to make that order
 * visible. Load and Reset go through the same defaults but must not write values. The log and
 * RegistryKey are globals, so the fixture sets them anew for each test.
 */
#include "client/kernel/config/params.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "client/kernel/base/process_names.h"
#include "client/platform/runtime/exceptions.h"
#include "tests/support/expect_error.h"
#include "tests/support/private_registry.h"

namespace sarnol {
namespace {

using testing::ExpectError;

using platform::RegistryRoot;
using platform::RegistryValue;

constexpr char kKey[] = "Software\\Sarnol\\ClientUpdater\\7.12\\Params";

// The calls the listeners saw, with the stored "UpdateKind" at the time of each call.
std::vector<std::string> calls;

// Reads past TParams straight from the store. The result is empty when the value does not exist,
// which is how tests show that nothing was written.
std::optional<RegistryValue> StoredValue(const std::string& name) {
  return platform::DefaultRegistryStore().ReadValue(RegistryRoot::kCurrentUser, kKey, name);
}

void KindListener() {
  const auto stored = StoredValue("UpdateKind");
  // The first byte of a DWORD is its lowest, which is enough for the small numbers used here: a
  // stored 2 gives "kind:2".
  calls.push_back("kind:" + (stored ? std::to_string(static_cast<unsigned char>(stored->data[0]))
                                    : std::string("none")));
}
void PathListener() {
  calls.push_back("path");
}
void OtherKindListener() {
  calls.push_back("other");
}

// Opens the accessors to the tests and declares four parameters of different types: integer, text,
// boolean and a one-byte integer.
class TestParams : public TParams {
 public:
  using TParams::FindParam;
  using TParams::GetParam;
  using TParams::SetParam;

  int default_kind = 3;
  // Further defaults, set after the regular ones, so a bad entry makes SetDefaults fail halfway
  // through.
  std::vector<std::pair<std::string, Variant>> extra;

 protected:
  void SetDefaults() override {
    SetParam("UpdateKind", default_kind);
    SetParam("Path", "");
    SetParam("Enabled", true);
    SetParam("Small", Variant::OfInteger(VarType::UInt8, 7));
    for (const auto& [name, value] : extra) SetParam(name, value);
  }
};

class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessNames();
    // Must be set before a test creates its TestParams, because the object takes the key at
    // creation.
    RegistryKey = "\\Software\\Sarnol\\ClientUpdater\\7.12\\";
    calls.clear();
  }
  void TearDown() override { ResetProcessNames(); }

  void Store(const std::string& name, const RegistryValue& value) {
    platform::DefaultRegistryStore().WriteValue(RegistryRoot::kCurrentUser, kKey, name, value);
  }

  testing::PrivateRegistry registry_;
};

TEST_F(ParamsTest, LoadWithNothingStoredKeepsTheDefaultsAndCreatesTheKey) {
  TestParams params;
  EXPECT_EQ(params.CurrentSection(), "Params");
  params.Load();
  EXPECT_EQ(params.GetParam("UpdateKind").ToInt32(), 3);
  EXPECT_EQ(params.GetParam("Path").ToString(), "");
  EXPECT_TRUE(params.GetParam("Enabled").ToBool());
  EXPECT_EQ(params.GetParam("Small").ToInt32(), 7);
  EXPECT_TRUE(platform::DefaultRegistryStore().KeyExists(RegistryRoot::kCurrentUser, kKey));
  // The key exists but holds no values: defaults live only in memory until a parameter is changed.
  EXPECT_TRUE(
      platform::DefaultRegistryStore().ValueNames(RegistryRoot::kCurrentUser, kKey).empty());
}

TEST_F(ParamsTest, LoadCallsNoListenerAndResetCallsThoseWhoseValueReturns) {
  Store("UpdateKind", RegistryValue::Dword(2));
  // Stored in lower case on purpose; Load must still match it to the parameter "Path".
  Store("path", RegistryValue::Text("\\\\srv\\share"));
  Store("Enabled", RegistryValue::Dword(0));
  TestParams params;
  params.Load();
  EXPECT_EQ(params.GetParam("UpdateKind").ToInt32(), 2);
  EXPECT_EQ(params.GetParam("Path").ToString(), "\\\\srv\\share");
  EXPECT_FALSE(params.GetParam("Enabled").ToBool());

  params.addListener("UpdateKind", KindListener);
  params.addListener("Path", PathListener);
  params.addListener("Small", OtherKindListener);
  params.Reset();
  // UpdateKind goes from 2 back to 3 and Path back to empty, so both listeners run. Small was at
  // its default all along, so "other" is missing. The log says "kind:2" because Reset leaves the
  // registry alone.
  EXPECT_EQ(calls, (std::vector<std::string>{"kind:2", "path"}));
  EXPECT_EQ(params.GetParam("UpdateKind").ToInt32(), 3);
  EXPECT_EQ(*StoredValue("UpdateKind"), RegistryValue::Dword(2));  // nothing written

  calls.clear();
  params.Load();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(params.GetParam("UpdateKind").ToInt32(), 2);
}

// Values are compared across types: the text "3" equals the integer 3, and an Int32 of 7 equals
// the one-byte 7.
TEST_F(ParamsTest, AnUnchangedValueWritesNothingAndCallsNoListener) {
  TestParams params;
  params.Load();
  params.addListener("UpdateKind", KindListener);
  params.SetParam("UpdateKind", 3);
  params.SetParam("UpdateKind", "3");
  params.SetParam("Small", Variant::OfInteger(VarType::Int32, 7));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(StoredValue("UpdateKind"));
  EXPECT_FALSE(StoredValue("Small"));
}

TEST_F(ParamsTest, AChangeReachesMemoryThenListenersThenTheRegistry) {
  TestParams params;
  params.Load();
  params.addListener("UpdateKind", KindListener);
  params.addListener("UpdateKind", OtherKindListener);
  params.addListener("UpdateKind", KindListener);  // already there
  params.SetParam("UpdateKind", 1);
  params.SetParam("UpdateKind", 2);
  // Each listener runs before the write, so it still sees the previous stored value: none at the
  // first change, 1 at the second. Listeners run in the order they were added, and a repeated one
  // only once.
  EXPECT_EQ(calls, (std::vector<std::string>{"kind:none", "other", "kind:1", "other"}));
  EXPECT_EQ(*StoredValue("UpdateKind"), RegistryValue::Dword(2));

  calls.clear();
  params.removeListener("UpdateKind", KindListener);
  params.removeListener("Path", KindListener);  // a parameter without listeners
  params.SetParam("UpdateKind", 4);
  EXPECT_EQ(calls, std::vector<std::string>{"other"});
}

// Listeners are plain functions without a context argument, so the object they act on has to be
// reached through a global.
TestParams* current_params = nullptr;
void SelfRemovingListener() {
  calls.push_back("self");
  current_params->removeListener("Path", SelfRemovingListener);
}

TEST_F(ParamsTest, AListenerMayRemoveItselfWhileCalled) {
  TestParams params;
  current_params = &params;
  params.Load();
  params.addListener("Path", SelfRemovingListener);
  params.addListener("Path", PathListener);
  params.SetParam("Path", "a");
  params.SetParam("Path", "b");
  // Removal during the first change must not make the loop skip PathListener, which follows in the
  // list. The second change reaches PathListener alone.
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "path", "path"}));
  // Cleared before params goes out of scope, so that no dangling pointer stays behind.
  current_params = nullptr;
}

TEST_F(ParamsTest, NamesAreFoundWithoutRegardToCase) {
  TestParams params;
  params.Load();
  // Indexes follow the alphabetical order Enabled, Path, Small, UpdateKind, not the order in which
  // the defaults were set.
  EXPECT_EQ(params.FindParam("enabled"), 0);
  EXPECT_EQ(params.FindParam("PATH"), 1);
  EXPECT_EQ(params.FindParam("updatekind"), 3);
  EXPECT_EQ(params.GetParam("updatekind").ToInt32(), 3);
  params.SetParam("updateKIND", 5);
  EXPECT_EQ(params.GetParam("UpdateKind").ToInt32(), 5);
  // The registry gets the name as first declared, whatever spelling the caller used.
  EXPECT_EQ(platform::DefaultRegistryStore().ValueNames(RegistryRoot::kCurrentUser, kKey),
            std::vector<std::string>{"UpdateKind"});
}

// The first value fixes the stored type. Later values are converted on writing, so "5" becomes a
// DWORD and 42 becomes text.
TEST_F(ParamsTest, AParameterKeepsItsFirstTypeWhenWritten) {
  TestParams params;
  params.Load();
  params.SetParam("UpdateKind", "5");
  EXPECT_EQ(*StoredValue("UpdateKind"), RegistryValue::Dword(5));
  params.SetParam("Path", 42);
  EXPECT_EQ(*StoredValue("Path"), RegistryValue::Text("42"));
  params.SetParam("Enabled", 0);
  EXPECT_EQ(*StoredValue("Enabled"), RegistryValue::Dword(0));

  params.addListener("UpdateKind", OtherKindListener);
  // The conversion belongs to the registry step, so its failure comes after memory and listeners
  // have changed. The store keeps the earlier 5.
  ExpectError<ConvertError>([&] { params.SetParam("UpdateKind", "abc"); }, ::testing::_);
  EXPECT_EQ(params.GetParam("UpdateKind").ToString(), "abc");  // kept in memory
  EXPECT_EQ(calls, std::vector<std::string>{"other"});
  EXPECT_EQ(*StoredValue("UpdateKind"), RegistryValue::Dword(5));
}

TEST_F(ParamsTest, UnknownNamesAndUnsupportedTagsRaiseTheirMessages) {
  TestParams params;
  params.Load();
  ExpectError<Exception>([&] { params.FindParam("Foo"); }, "Параметр Foo не найден");
  ExpectError<Exception>([&] { params.GetParam("Foo"); }, "Параметр Foo не найден");
  ExpectError<Exception>([&] { params.addListener("Foo", PathListener); },
                         "Параметр Foo не найден");
  ExpectError<Exception>([&] { params.removeListener("Foo", PathListener); },
                         "Параметр Foo не найден");
  ExpectError<Exception>([&] { params.SetParam("Big", Variant(1LL)); },
                         "Параметр int64 пока не обрабатывается");
  const Variant unsupported[] = {Variant(1.5),
                                 Variant::Null(),
                                 Variant(),
                                 Variant::OfInteger(VarType::UInt64, 1),
                                 Variant::OfDate(1),
                                 Variant::OfCurrency(1),
                                 Variant(std::vector<Variant>{})};
  for (const Variant& v : unsupported) {
    SCOPED_TRACE(static_cast<int>(v.Type()));
    ExpectError<Exception>([&] { params.SetParam("Odd", v); }, "Неверный тип параметра");
  }
  // A refused type must leave no entry behind, so the names are still unknown.
  ExpectError<Exception>([&] { params.FindParam("Big"); }, "Параметр Big не найден");
  ExpectError<Exception>([&] { params.FindParam("Odd"); }, "Параметр Odd не найден");
  // Every accepted integer tag is an integer parameter.
  for (VarType tag : {VarType::Int8, VarType::Int16, VarType::UInt16, VarType::UInt32}) {
    params.SetParam("Tag" + std::to_string(static_cast<int>(tag)), Variant::OfInteger(tag, 9));
    EXPECT_EQ(*StoredValue("Tag" + std::to_string(static_cast<int>(tag))), RegistryValue::Dword(9));
  }
}

// Reset holds back registry writes while it sets the defaults. The Int64 entry makes it throw in
// the middle, and writing must work again afterwards.
TEST_F(ParamsTest, ResetRestoresTheModeWhenTheDefaultsFail) {
  TestParams params;
  params.Load();
  params.extra = {{"Bad", Variant(1LL)}};
  ExpectError<Exception>([&] { params.Reset(); }, ::testing::_);
  params.extra.clear();
  params.SetParam("Path", "after");
  EXPECT_EQ(*StoredValue("Path"), RegistryValue::Text("after"));
}

// The root key is copied when the object is created, so changing RegistryKey later has no effect.
// The section can still be chosen afterwards, and here that happens before Load.
TEST_F(ParamsTest, TheKeyIsTheRegistryKeyAtCreationAndTheSection) {
  TestParams params;
  RegistryKey = "\\Software\\Elsewhere\\";
  params.SetCurrentSection("Updater");
  params.Load();
  params.SetParam("UpdateKind", 1);
  EXPECT_EQ(*platform::DefaultRegistryStore().ReadValue(
                RegistryRoot::kCurrentUser, "Software\\Sarnol\\ClientUpdater\\7.12\\Updater",
                "UpdateKind"),
            RegistryValue::Dword(1));
  EXPECT_FALSE(platform::DefaultRegistryStore().KeyExists(RegistryRoot::kCurrentUser,
                                                          "Software\\Elsewhere"));
}

// Load does not convert text to a number, nor does it quietly fall back to the default; the
// registry error reaches the caller.
TEST_F(ParamsTest, AStoredValueOfTheWrongTypeFailsTheLoad) {
  Store("UpdateKind", RegistryValue::Text("two"));
  TestParams params;
  ExpectError<RegistryException>([&] { params.Load(); }, ::testing::_);
}

}  // namespace
}  // namespace sarnol
