// The tests' own registry on Windows: what a test writes stays out of the real hives and goes
// with the test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client/platform/os/registry_store.h"
#include "tests/support/private_registry.h"

namespace sarnol::platform {
namespace {

TEST(PrivateRegistry, ChangesStayOutOfTheRealHivesAndGoAtTheEnd) {
  RegistryStore& store = DefaultRegistryStore();
  const char key[] = "Software\\Sarnol Tests\\Seen";
  const RegistryRoot roots[] = {RegistryRoot::kCurrentUser, RegistryRoot::kLocalMachine};
  std::string holding;
  {
    testing::PrivateRegistry registry;
    holding = registry.HoldingKey();
    for (RegistryRoot root : roots) {
      EXPECT_EQ(store.SubKeyNames(root, ""), std::vector<std::string>()) << RootKeyName(root);
      store.WriteValue(root, key, "V", RegistryValue::Dword(1));
    }
  }
  for (RegistryRoot root : roots) {
    EXPECT_EQ(store.ReadValue(root, key, "V"), std::nullopt) << RootKeyName(root);
  }
  EXPECT_FALSE(store.KeyExists(RegistryRoot::kCurrentUser, holding));
  // The real hive is back.
  EXPECT_TRUE(store.KeyExists(RegistryRoot::kCurrentUser, "Software\\Microsoft"));
}

}  // namespace
}  // namespace sarnol::platform
