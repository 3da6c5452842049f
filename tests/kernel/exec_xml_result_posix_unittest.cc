// The data packets' files on POSIX systems: what the server sent is the owner's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "client/kernel/session/exec_xml_result.h"
#include "client/platform/os/file_system.h"
#include "tests/support/temp_dir.h"

namespace sarnol {
namespace {

TEST(CreateUniqueFile, OnlyTheOwnerMayReadWhateverTheUmask) {
  testing::TempDir temp;
  const std::string folder = fs::WindowsPath(temp.str()) + "\\";
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    const mode_t before = ::umask(mask);
    UniqueFile packet = CreateUniqueFile(folder, "dpt_", ".tmp");
    ::umask(before);
    ASSERT_TRUE(packet.file.IsOpen());
    EXPECT_EQ(std::filesystem::status(fs::NativePath(packet.file_name)).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

}  // namespace
}  // namespace sarnol
