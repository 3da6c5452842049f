// The folder update on a generated tree of 10,000 files (about 1 GiB) in subfolders, each case
// against a common tool doing the same work on the same tree in the same run: a no-op update and
// one with 1% of the files changed against `rsync -a --delete`, a full update into an empty folder
// against `cp -a`. Then new files all in one folder, 2,000 and 20,000 of them, whose time per file
// must not grow with the folder. Then the peak memory of a no-op update on 100,000 small files,
// measured in a process of its own.
#include <sys/resource.h>

#include <cstring>

#include "bench/bench_session.h"
#include "bench/client_tree.h"
#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/platform/os/file_system.h"
#include "client/updater/6_update/folder_update.h"

namespace sarnol::bench {
namespace {

stdfs::path g_source;  // the published client
stdfs::path g_client;  // updated by the folder update
stdfs::path g_mirror;  // updated by rsync
stdfs::path g_copy;    // made by cp -a
stdfs::path g_work;    // holds everything above
int g_round = 0;

void Update(const stdfs::path& client, const stdfs::path& source) {
  FolderUpdate({"ALL"}, WholeTreeDescription(), fs::WindowsPath(client.string()),
               fs::WindowsPath(source.string()));
}

// The large tree and its copies, made the first time a case needs them.
void EnsureLargeTree() {
  static bool made = false;
  if (made) return;
  made = true;
  const std::uint64_t bytes = MakeTree(g_source, kLargeTree);
  std::printf("source tree: %d files, %.2f GiB\n",
              kLargeTree.folders * kLargeTree.files_per_folder + 1, bytes / double(1ull << 30));
  stdfs::create_directory(g_client);
  stdfs::create_directory(g_mirror);
  Update(g_client, g_source);
  Shell("rsync -a --delete " + Quoted(g_source) + "/ " + Quoted(g_mirror) + "/");
}

bool Rsync(benchmark::State& state) {
  if (Shell("rsync -a --delete " + Quoted(g_source) + "/ " + Quoted(g_mirror) + "/")) return true;
  state.SkipWithError("rsync failed");
  return false;
}

void BM_NoOpFolderUpdate(benchmark::State& state) {
  EnsureLargeTree();
  for (auto _ : state) {
    Update(g_client, g_source);  // in step before the measurement
    if (!TimeIteration(state, [] { Update(g_client, g_source); })) break;
  }
}

void BM_NoOpRsync(benchmark::State& state) {
  EnsureLargeTree();
  for (auto _ : state) {
    if (!Rsync(state)) break;
    if (!TimeIteration(state, [&] { Rsync(state); })) break;
  }
}

void BM_OnePercentFolderUpdate(benchmark::State& state) {
  EnsureLargeTree();
  for (auto _ : state) {
    Update(g_client, g_source);
    TouchOnePercent(g_source, kLargeTree, ++g_round);
    if (!TimeIteration(state, [] { Update(g_client, g_source); })) break;
  }
}

void BM_OnePercentRsync(benchmark::State& state) {
  EnsureLargeTree();
  for (auto _ : state) {
    if (!Rsync(state)) break;
    TouchOnePercent(g_source, kLargeTree, ++g_round);
    if (!TimeIteration(state, [&] { Rsync(state); })) break;
  }
}

// Both copies start from an empty folder with the disk flushed, as the measurements advise.
void BM_FullFolderUpdate(benchmark::State& state) {
  EnsureLargeTree();
  for (auto _ : state) {
    stdfs::remove_all(g_client);
    stdfs::create_directory(g_client);
    Shell("sync");
    if (!TimeIteration(state, [] { Update(g_client, g_source); })) break;
  }
}

void BM_FullCopy(benchmark::State& state) {
  EnsureLargeTree();
  for (auto _ : state) {
    stdfs::remove_all(g_copy);
    Shell("sync");
    if (!TimeIteration(state, [&] {
          if (!Shell("cp -a " + Quoted(g_source) + " " + Quoted(g_copy))) {
            throw std::runtime_error("cp failed");
          }
        })) {
      break;
    }
  }
}

// The same copy followed by sync, for comparison with an update that makes its files durable.
void BM_FullCopyAndSync(benchmark::State& state) {
  EnsureLargeTree();
  for (auto _ : state) {
    stdfs::remove_all(g_copy);
    Shell("sync");
    if (!TimeIteration(state, [&] {
          if (!Shell("cp -a " + Quoted(g_source) + " " + Quoted(g_copy) + " && sync")) {
            throw std::runtime_error("cp failed");
          }
        })) {
      break;
    }
  }
}

// A full update into an empty client folder of `count` small new files all in one folder: each new
// name is looked up without regard to case in a folder that grows with every file.
void NewFilesInOneFolder(benchmark::State& state, int count) {
  const stdfs::path source = g_work / ("flat-source-" + std::to_string(count));
  const stdfs::path client = g_work / ("flat-client-" + std::to_string(count));
  if (!stdfs::exists(source)) {
    MakeTree(source, TreeShape{1, count, 100, 100});
  }
  for (auto _ : state) {
    stdfs::remove_all(client);
    stdfs::create_directory(client);
    Shell("sync");
    if (!TimeIteration(state, [&] { Update(client, source); })) break;
  }
  stdfs::remove_all(client);
}
void BM_NewFiles2000InOneFolder(benchmark::State& state) {
  NewFilesInOneFolder(state, 2000);
}
void BM_NewFiles20000InOneFolder(benchmark::State& state) {
  NewFilesInOneFolder(state, 20000);
}

void PrintNewFilesPerSecond(const MinTimeReporter& reporter) {
  const double small = reporter.Seconds("BM_NewFiles2000InOneFolder");
  const double large = reporter.Seconds("BM_NewFiles20000InOneFolder");
  if (small <= 0 || large <= 0) {
    std::printf("new files in one folder: not measured\n");
    return;
  }
  const double small_rate = 2000 / small, large_rate = 20000 / large;
  std::printf(
      "new files in one folder: 2,000 at %.0f files/s, 20,000 at %.0f files/s; time per file "
      "20,000 / 2,000: %.2f (goal at most 1.00 within noise)\n",
      small_rate, large_rate, small_rate / large_rate);
}

CU_BENCH(BM_NoOpFolderUpdate, 3);
CU_BENCH(BM_NoOpRsync, 3);
CU_BENCH(BM_OnePercentFolderUpdate, 3);
CU_BENCH(BM_OnePercentRsync, 3);
CU_BENCH(BM_FullFolderUpdate, 1);
CU_BENCH(BM_FullCopy, 1);
CU_BENCH(BM_FullCopyAndSync, 1);
CU_BENCH(BM_NewFiles2000InOneFolder, 1);
CU_BENCH(BM_NewFiles20000InOneFolder, 1);

// The peak resident size, in KiB, of this program run with the arguments.
long PeakKiB(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

void ReportPeakMemory(const BenchFolder& work) {
  const stdfs::path source = work / "small-source";
  const stdfs::path client = work / "small-client";
  MakeTree(source, kManySmallFiles);
  if (!Shell("cp -a " + Quoted(source) + " " + Quoted(client))) {
    std::printf("peak memory: not measured (cp failed)\n");
    return;
  }
  const long idle = PeakKiB({"--idle"});
  const long update = PeakKiB({"--no-op-update", client.string(), source.string()});
  if (idle < 0 || update < 0) {
    std::printf("peak memory: not measured (the measuring process failed)\n");
    return;
  }
  std::printf(
      "peak memory of the no-op update on 100,000 small files: %.1f MiB (the idle program: %.1f "
      "MiB; goal under 64 MiB) %s\n",
      update / 1024.0, idle / 1024.0, update < 64 * 1024 ? "met" : "NOT met");
}

}  // namespace
}  // namespace sarnol::bench

int main(int argc, char** argv) {
  using namespace sarnol;
  using namespace sarnol::bench;
  QuietConsole console;

  if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) return 0;
  if (argc == 4 && std::strcmp(argv[1], "--no-op-update") == 0) {
    try {
      Update(argv[2], argv[3]);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
  }

  BenchFolder work("folder_update_bench");
  // Every file changed or copied is a line of the boot log, as in the program.
  BootLogFolder = fs::WindowsPath((work / "log").string()) + "\\";
  stdfs::create_directory(work / "log");
  g_source = work / "source";
  g_client = work / "client";
  g_mirror = work / "mirror";
  g_copy = work / "copy";
  g_work = work.path();

  MinTimeReporter reporter;
  RunInterleaved(argc, argv, reporter);
  PrintTimeRatio(reporter, "no-op folder update / rsync -a --delete", "BM_NoOpRsync",
                 "BM_NoOpFolderUpdate", 1.0);
  PrintTimeRatio(reporter, "full folder update into an empty folder / cp -a", "BM_FullCopy",
                 "BM_FullFolderUpdate", 1.3);
  PrintTimeRatio(reporter, "full folder update into an empty folder / cp -a && sync",
                 "BM_FullCopyAndSync", "BM_FullFolderUpdate", 1.3);
  PrintTimeRatio(reporter, "folder update of 1% changed files / rsync -a --delete",
                 "BM_OnePercentRsync", "BM_OnePercentFolderUpdate", 1.0);
  PrintNewFilesPerSecond(reporter);
  // It builds a tree of 100,000 files: CU_BENCH_SKIP_PEAK_MEMORY leaves it out of a run of a few
  // cases.
  if (std::getenv("CU_BENCH_SKIP_PEAK_MEMORY") == nullptr) ReportPeakMemory(work);
  SetUserInterface(nullptr);
  return 0;
}
