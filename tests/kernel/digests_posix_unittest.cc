// CRC-32 of files that POSIX alone makes: named pipes, and files their owner may not read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "client/kernel/codecs/digests.h"
#include "tests/support/expect_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/write_file.h"

namespace sarnol {
namespace {

void ExpectOpenError(const std::string& path, const std::string& message) {
  testing::ExpectError<FileOpenError>([&] { FileCrc32(path); }, message);
}

TEST(FileCrc32Posix, NamedPipeWithoutAWriterIsAnOpenError) {
  const testing::TempDir temp;
  // A named pipe with no writer must neither block nor pass for an empty file.
  const std::string fifo = (temp / "pipe").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ExpectOpenError(fifo, "Не удалось открыть файл \"" + fifo + "\". Invalid argument");
}

TEST(FileCrc32Posix, UnreadableFileIsAnOpenError) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  const testing::TempDir temp;
  const std::string path = testing::WriteFile(temp / "locked.bin", "0123456789");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  ExpectOpenError(path, "Не удалось открыть файл \"" + path + "\". Доступ запрещён");
}

}  // namespace
}  // namespace sarnol
