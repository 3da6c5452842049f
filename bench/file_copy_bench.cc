// The staging copy of a 64 MiB file in the page cache (content, mode and time) against a plain
// copy by read() and write() in 1 MiB blocks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "client/platform/os/file_system.h"
#include "client/platform/os/unique_fd.h"

namespace {

// Times two ways of copying one file to the same target path. main creates a temporary folder,
// sets both global paths, writes the source and makes one checked copy before any timing, so the
// measured copies overwrite a target that already exists. The folder is removed once the runs are
// over, and the ratio then comes from the reporter's numbers alone.
constexpr std::size_t kFileSize = 64u << 20;
constexpr std::size_t kBlock = 1u << 20;
std::string g_source;
std::string g_target;

// Copies the content only, not the mode or time. A short write counts as failure, and so does a
// loop that ends on a read error (-1) instead of the end of the file (0).
bool PlainCopy() {
  sarnol::UniqueFd in(::open(g_source.c_str(), O_RDONLY | O_CLOEXEC));
  sarnol::UniqueFd out(::open(g_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  // Static, so only the first call pays for allocating the buffer.
  static std::vector<char> buffer(kBlock);
  ssize_t got;
  while ((got = ::read(in.get(), buffer.data(), buffer.size())) > 0) {
    if (::write(out.get(), buffer.data(), static_cast<std::size_t>(got)) != got) return false;
  }
  return got == 0;
}

void BM_ReadWriteCopy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PlainCopy());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_CopyFileKeepingTime(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(sarnol::fs::CopyFileKeepingTime(g_source, g_target));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_ReadWriteCopy)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();
BENCHMARK(BM_CopyFileKeepingTime)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();

void WriteSource() {
  std::FILE* file = std::fopen(g_source.c_str(), "wb");
  if (file == nullptr) return;
  std::mt19937_64 gen(7);
  std::vector<std::uint64_t> block(kBlock / sizeof(std::uint64_t));
  // The file size is a whole multiple of the block, so 64 full blocks make it up exactly.
  for (std::size_t done = 0; done < kFileSize; done += kBlock) {
    for (auto& word : block) word = gen();
    std::fwrite(block.data(), 1, kBlock, file);
  }
  std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/copy_XXXXXX";
  // mkdtemp replaces the X's inside the string itself, so dir holds the real folder name
  // afterwards.
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_source = dir + "/source.bin";
  g_target = dir + "/target.bin";
  WriteSource();
  // The size is asked for only after a successful copy, since file_size throws when the file is
  // missing.
  const bool copied = sarnol::fs::CopyFileKeepingTime(g_source, g_target) &&
                      std::filesystem::file_size(g_target) == kFileSize;
  std::printf("staging copy of %zu bytes: %s\n", kFileSize, copied ? "complete" : "FAILED");

  sarnol::bench::MinTimeReporter reporter;
  sarnol::bench::RunInterleaved(argc, argv, reporter);
  std::filesystem::remove_all(dir);
  // The goal of 1.0 asks for at least the speed of the plain copy.
  sarnol::bench::PrintRatio(reporter, "CopyFileKeepingTime / read()+write() copy speed",
                            "BM_ReadWriteCopy", "BM_CopyFileKeepingTime", 1.0);
  return copied ? 0 : 1;
}
