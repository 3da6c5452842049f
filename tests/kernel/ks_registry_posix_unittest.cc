// The kernel's registry access over the hive files of POSIX systems.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "client/kernel/config/ks_registry.h"
#include "client/platform/runtime/exceptions.h"
#include "tests/kernel/support/ks_registry_values.h"
#include "tests/support/expect_error.h"
#include "tests/support/private_registry.h"

namespace sarnol {
namespace {

using testing::ExpectError;

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class KsRegistryFileTest : public ::testing::Test {
 protected:
  testing::PrivateRegistry registry_;
  TKsRegistry reg_;
};

TEST_F(KsRegistryFileTest, TypedValuesAreWrittenInTheExportFormat) {
  reg_.SetRootSection("\\Software\\Sarnol\\ClientUpdater");
  reg_.SetSection("Params");
  testing::WriteOneOfEachType(reg_);
  EXPECT_EQ(ReadAll(registry_.UserFile()),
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
}

TEST_F(KsRegistryFileTest, ADamagedRegistryFileIsReportedWithItsLine) {
  std::filesystem::create_directories(registry_.UserFile().parent_path());
  std::ofstream(registry_.UserFile(), std::ios::binary)
      << "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_CURRENT_USER\\Software]\r\n"
         "\"x\"=dword:zz\r\n";
  const std::string message = "Файл реестра \"" + registry_.UserFile().string() +
                              "\" повреждён в строке 4; он оставлен без изменений";
  ExpectError<RegistryException>([&] { reg_.ReadInteger("x", 0); }, message);
  ExpectError<RegistryException>([&] { reg_.WriteInteger("x", 1); }, message);
}

TEST_F(KsRegistryFileTest, TheLocalMachineLivesInItsOwnFile) {
  reg_.SetTypeSection(tHKEY_LOCAL_MACHINE);
  reg_.SetSection("Vendor");
  reg_.WriteString("Name", "value");
  EXPECT_NE(ReadAll(registry_.MachineFile())
                .find("[HKEY_LOCAL_MACHINE\\Software\\Vendor]\r\n"
                      "\"Name\"=\"value\"\r\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(registry_.UserFile()));
}

}  // namespace
}  // namespace sarnol
