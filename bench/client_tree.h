// Generated client folders for the update benchmarks: a tree of files in subfolders with a
// "servintf.dll" at its root, the description that selects all of it, the baselines run as
// programs, and timing helpers that keep set-up out of the measured time.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "client/kernel/base/xml.h"

namespace sarnol::bench {

namespace stdfs = std::filesystem;

// One resource whose masks take the root's files and those of its subfolders.
inline XmlElement WholeTreeDescription() {
  return ElementFromText(
      "<RESOURCELIST><RESOURCE><RESOURCE NAME='ALL' REQUIRED='1'><ITEM><ITEM PATH='*'/>"
      "<ITEM PATH='*\\*'/></ITEM></RESOURCE></RESOURCE></RESOURCELIST>",
      true);
}

// The shape of a generated tree: folders × files per folder, sizes from min to max bytes.
struct TreeShape {
  int folders;
  int files_per_folder;
  std::size_t min_size;
  std::size_t max_size;
};
// 10,000 files of 1 KiB to 212 KiB, about 1 GiB in all.
constexpr TreeShape kLargeTree{100, 100, 1024, 212 * 1024};
// 100,000 files of 100 bytes.
constexpr TreeShape kManySmallFiles{100, 1000, 100, 100};

inline std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Writes size bytes of content that depends on the seed.
inline void WriteContent(const stdfs::path& path, std::size_t size, std::uint64_t seed) {
  static std::vector<std::uint64_t> words;
  words.resize(size / sizeof(std::uint64_t) + 1);
  std::uint64_t x = Mix(seed + 1);
  for (auto& w : words) w = x = Mix(x);
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

inline std::string RelativeName(int folder, int file) {
  char name[32];
  std::snprintf(name, sizeof name, "d%03d/f%04d.bin", folder, file);
  return name;
}

// Fills an empty folder with the tree; returns the total number of bytes.
inline std::uint64_t MakeTree(const stdfs::path& root, const TreeShape& shape) {
  stdfs::create_directories(root);
  WriteContent(root / "servintf.dll", 4096, 0);
  std::uint64_t total = 4096;
  for (int d = 0; d < shape.folders; ++d) {
    stdfs::create_directories((root / RelativeName(d, 0)).parent_path());
    for (int f = 0; f < shape.files_per_folder; ++f) {
      const std::uint64_t seed =
          static_cast<std::uint64_t>(d) * 100003 + static_cast<std::uint64_t>(f);
      const std::size_t span = shape.max_size - shape.min_size + 1;
      const std::size_t size = shape.min_size + static_cast<std::size_t>(Mix(seed) % span);
      WriteContent(root / RelativeName(d, f), size, seed);
      total += size;
    }
  }
  return total;
}

// Rewrites every hundredth file of the tree with new content one byte longer.
inline void TouchOnePercent(const stdfs::path& root, const TreeShape& shape, int round) {
  for (int d = 0; d < shape.folders; ++d) {
    for (int f = d % 100; f < shape.files_per_folder; f += 100) {
      const stdfs::path path = root / RelativeName(d, f);
      WriteContent(
          path, stdfs::file_size(path) + 1,
          static_cast<std::uint64_t>(round) << 32 | static_cast<std::uint64_t>(d * 1000 + f));
    }
  }
}

// Writes a file of mib MiB in slices, so that making it needs little memory either.
inline void WriteHugeFile(const stdfs::path& path, std::uint64_t mib) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> slice((1 << 20) / sizeof(std::uint64_t));
  std::uint64_t x = 1;
  for (std::uint64_t m = 0; m < mib; ++m) {
    for (auto& w : slice) w = x = Mix(x);
    out.write(reinterpret_cast<const char*>(slice.data()), 1 << 20);
  }
}

// Runs a shell command; false when it fails.
inline bool Shell(const std::string& command) {
  pid_t pid = 0;
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string Quoted(const stdfs::path& path) {
  return "'" + path.string() + "'";
}

// Times one call for a benchmark with manual time; a failure ends the benchmark with its message.
template <typename F>
bool TimeIteration(benchmark::State& state, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  try {
    f();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return false;
  }
  state.SetIterationTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return true;
}

// The release of the load benchmarks: `files` files of 20 to 180 KiB, 50 to a folder, under root;
// its size in bytes.
inline std::uint64_t MakeLoadRelease(const stdfs::path& root, std::uint64_t files) {
  const std::uint64_t per_folder = std::min<std::uint64_t>(files, 50);
  return MakeTree(root, TreeShape{static_cast<int>((files + per_folder - 1) / per_folder),
                                  static_cast<int>(per_folder), 20 << 10, 180 << 10});
}

// A fresh folder under $TMPDIR (default /tmp), removed with everything in it at the end.
class BenchFolder {
 public:
  explicit BenchFolder(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  const stdfs::path& path() const { return path_; }
  stdfs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  stdfs::path path_;
};

}  // namespace sarnol::bench
