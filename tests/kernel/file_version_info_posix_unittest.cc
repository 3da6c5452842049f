// Version resources of files that POSIX alone makes: a named pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "client/kernel/codecs/file_version_info.h"
#include "tests/support/temp_dir.h"

namespace sarnol {
namespace {

TEST(FileVersionInfoPosix, PipeWithoutAWriterGivesNoVersionAndDoesNotBlock) {
  const testing::TempDir dir;
  const std::string fifo = (dir / "pipe.exe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TFileVersionInfo info;
  info.Init(fifo);
  EXPECT_TRUE(info.IsEmpty());
  EXPECT_EQ(info.FSize, 0);
  VS_FIXEDFILEINFO fixed;
  EXPECT_FALSE(info.GetFixedInfo(fixed));
  EXPECT_EQ(info.GetVerStr(true), "");
}

}  // namespace
}  // namespace sarnol
