// FileCrc32 of a 256 MiB file in the page cache against plain read() of the same file in 1 MiB
// blocks, and the same copy with one CRC pass on one thread for reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "client/kernel/codecs/digests.h"
#include "client/platform/os/unique_fd.h"

namespace {

constexpr std::size_t kFileSize = 256u << 20;
constexpr std::size_t kReadBlock = 1u << 20;
std::string g_path;

// Reads the whole file in 1 MiB blocks, running the CRC over every block when asked.
std::uint32_t ReadWhole(bool with_crc) {
  sarnol::UniqueFd fd(::open(g_path.c_str(), O_RDONLY | O_CLOEXEC));
  static std::vector<unsigned char> buffer(kReadBlock);
  std::uint32_t crc = 0;
  ssize_t got;
  while ((got = ::read(fd.get(), buffer.data(), buffer.size())) > 0) {
    if (with_crc) crc = sarnol::Crc32Update(crc, buffer.data(), static_cast<std::size_t>(got));
  }
  benchmark::DoNotOptimize(buffer.data());
  return crc;
}

void BM_Read(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadWhole(false));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_ReadCrcOneThread(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ReadWhole(true));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_FileCrc32(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sarnol::FileCrc32(g_path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond)->Repetitions(15)->UseRealTime();
BENCHMARK(BM_ReadCrcOneThread)->Unit(benchmark::kMillisecond)->Repetitions(15)->UseRealTime();
BENCHMARK(BM_FileCrc32)->Unit(benchmark::kMillisecond)->Repetitions(15)->UseRealTime();

// Writes the test file and gives zlib's CRC-32 of its content.
std::uint32_t WriteTestFile() {
  std::FILE* file = std::fopen(g_path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> block(kReadBlock / sizeof(std::uint64_t));
  uLong crc = crc32(0, nullptr, 0);
  for (std::size_t done = 0; done < kFileSize; done += kReadBlock) {
    for (auto& word : block) word = gen();
    const auto* bytes = reinterpret_cast<const Bytef*>(block.data());
    crc = crc32_z(crc, bytes, kReadBlock);
    std::fwrite(bytes, 1, kReadBlock, file);
  }
  std::fclose(file);
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/crc32_XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_path = dir + "/big.bin";
  const std::uint32_t expected = WriteTestFile();
  ReadWhole(false);  // into the page cache right before the measurement
  const std::uint32_t got = sarnol::FileCrc32(g_path);
  std::printf("FileCrc32 %08X, zlib crc32 %08X: %s\n", got, expected,
              got == expected ? "identical" : "DIFFERENT");

  sarnol::bench::MinTimeReporter reporter;
  sarnol::bench::RunInterleaved(argc, argv, reporter);
  std::filesystem::remove_all(dir);
  sarnol::bench::PrintRatio(reporter, "FileCrc32 / read() throughput", "BM_Read", "BM_FileCrc32",
                            0.8);
  sarnol::bench::PrintRatio(reporter, "read()+CRC on one thread / read() throughput", "BM_Read",
                            "BM_ReadCrcOneThread", 0.8);
  return got == expected ? 0 : 1;
}
