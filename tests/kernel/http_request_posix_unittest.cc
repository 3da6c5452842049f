// The system proxy setting over the registry's hive files of POSIX.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/kernel/transports/http/http_request.h"
#include "tests/support/private_registry.h"

namespace sarnol {
namespace {

TEST(GetSystemProxyTest, DamagedHiveGivesFalse) {
  testing::PrivateRegistry registry;
  const std::filesystem::path hive = registry.UserFile();
  std::filesystem::create_directories(hive.parent_path());
  std::ofstream(hive) << "not a registry file\r\n";
  std::string server = "old";
  std::string port = "old";
  EXPECT_FALSE(GetSystemProxy(server, port));
  EXPECT_EQ(server, "");
}

}  // namespace
}  // namespace sarnol
