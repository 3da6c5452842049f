// The parameter store over the hive files of POSIX systems.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/kernel/base/process_names.h"
#include "client/kernel/config/params.h"
#include "client/platform/runtime/exceptions.h"
#include "tests/support/expect_error.h"
#include "tests/support/private_registry.h"

namespace sarnol {
namespace {

using testing::ExpectError;

std::vector<std::string> calls;

void PathListener() {
  calls.push_back("path");
}

// Makes the accessors callable from the test and declares a single text parameter, empty by
// default.
class PathParams : public TParams {
 public:
  using TParams::GetParam;
  using TParams::SetParam;

 protected:
  void SetDefaults() override { SetParam("Path", ""); }
};

class ParamsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessNames();
    RegistryKey = "\\Software\\Sarnol\\ClientUpdater\\7.12\\";
    calls.clear();
  }
  void TearDown() override { ResetProcessNames(); }

  testing::PrivateRegistry registry_;
};

TEST_F(ParamsFileTest, RegistryErrorsPassThroughAfterTheValueChanged) {
  PathParams params;
  params.Load();
  // The section line lacks its closing bracket. The file is broken only after Load, so the write
  // inside SetParam is the first to meet it.
  std::ofstream(registry_.UserFile(), std::ios::binary)
      << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\r\n";
  params.addListener("Path", PathListener);
  // Memory and listeners come before the registry in SetParam. When the write throws, the new
  // value stays and the listener has already run; nothing is rolled back.
  ExpectError<RegistryException>([&] { params.SetParam("Path", "new"); }, ::testing::_);
  EXPECT_EQ(params.GetParam("Path").ToString(), "new");
  EXPECT_EQ(calls, std::vector<std::string>{"path"});
}

}  // namespace
}  // namespace sarnol
