// The inventory on POSIX: a folder deeper than the system's path limit, made and removed relative
// to each folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client/platform/os/file_system.h"
#include "client/platform/os/unique_fd.h"
#include "client/platform/runtime/exceptions.h"
#include "client/updater/3_inventory/file_inventory.h"
#include "tests/support/expect_error.h"
#include "tests/updater/file_inventory_fixture.h"

namespace sarnol {
namespace {

using testing::ExpectError;
using testing::FileInventoryTest;

TEST_F(FileInventoryTest, FolderThatCannotBeListedRaises) {
  // A chain of folders deeper than the system's path limit, made relative to each folder.
  const std::string name(250, 'd');
  UniqueFd fd(::open(dir_.Native().c_str(), O_RDONLY | O_DIRECTORY));
  std::string mask;
  std::string deepest = dir_.Win();
  for (int level = 0; level < 17; ++level) {
    ASSERT_EQ(::mkdirat(fd.get(), name.c_str(), 0777), 0);
    fd.reset(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd);
    mask += "*\\";
    deepest += "\\" + name;
  }
  mask += "*.dll";
  TFilesList list;
  ExpectError<OleSysError>(
      [&] { list.BuildFileList({mask}, dir_.Win()); },
      "Не удалось прочитать папку \"" + fs::NativePath(deepest) + "\". File name too long");
  // Remove the chain the same way, since the scratch folder cannot reach its end by path.
  for (int level = 17; level > 0; --level) {
    UniqueFd parent(::open(dir_.Native().c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 1; i < level; ++i) parent.reset(::openat(parent.get(), name.c_str(), O_RDONLY));
    ASSERT_EQ(::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR), 0);
  }
}

}  // namespace
}  // namespace sarnol
