// The checksum cache: a file read again only when it has changed.
#include "server/release/checksum_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "client/kernel/codecs/digests.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol::testing {
namespace {

TEST(ChecksumCacheTest, ReadsAFileAgainOnlyWhenItChanged) {
  TempDir dir;
  const std::string path = WriteFile(dir / "a.bin", "first");
  const std::string win = fs::WindowsPath(path);
  const auto set_time = [&](std::int64_t sec) {
    const struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  set_time(1600000000);
  ChecksumCache cache;
  const std::uint32_t first = cache.FileCrc(win);
  EXPECT_EQ(cache.FileCrc(win), first);
  EXPECT_EQ(cache.FilesRead(), 1u);

  WriteFile(path, "other");  // same size, new time
  set_time(1600000001);
  EXPECT_NE(cache.FileCrc(win), first);
  EXPECT_EQ(cache.FilesRead(), 2u);

  // A file just written is not trusted to the cache: it may change again within the same tick.
  WriteFile(path, "third");
  EXPECT_EQ(cache.FileCrc(win), cache.FileCrc(win));
  EXPECT_EQ(cache.FilesRead(), 4u);

  ExpectError<FileOpenError>([&] { cache.FileCrc(win + ".none"); }, ::testing::_);
}

TEST(ChecksumCacheTest, AStatusTheCallerTookIsAnsweredFromTheCacheOnlyWhenItMatches) {
  TempDir dir;
  const std::string path = WriteFile(dir / "a.bin", "first");
  const std::string win = fs::WindowsPath(path);
  const auto set_time = [&](std::int64_t sec) {
    const struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto status_now = [&] {
    fs::FileStatus status;
    EXPECT_TRUE(fs::GetFileStatus(win, status));
    return status;
  };
  set_time(1600000000);
  ChecksumCache cache;
  const std::uint32_t first = cache.FileCrc(win, status_now());
  EXPECT_EQ(first, FileCrc32(win));
  EXPECT_EQ(cache.FileCrc(win, status_now()), first);
  EXPECT_EQ(cache.FilesRead(), 1u);

  // Same size, new content and time: the new status misses the cached value.
  WriteFile(path, "other");
  set_time(1600000001);
  const std::uint32_t second = cache.FileCrc(win, status_now());
  EXPECT_EQ(second, FileCrc32(win));
  EXPECT_NE(second, first);
  // Both ways of asking share the values.
  EXPECT_EQ(cache.FileCrc(win), second);
  EXPECT_EQ(cache.FilesRead(), 2u);
}

}  // namespace
}  // namespace sarnol::testing
