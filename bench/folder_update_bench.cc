// The folder update on a generated tree of 10,000 files (about 1 GiB) in subfolders, each case
// against a common tool doing the same work on the same tree in the same run: a no-op update and
// one with 1% of the files changed against `rsync -a --delete`, a full update into an empty folder
// against `cp -a`. Then the peak memory of a no-op update on 100,000 small files, measured in a
// process of its own.
#include <sys/resource.h>

#include <cstring>

#include "bench/client_tree.h"
#include "client/kernel/base/boot_log.h"
#include "client/kernel/base/console_ui.h"
#include "client/platform/os/file_system.h"
#include "client/updater/folder_update.h"

namespace sarnol::bench {
namespace {

stdfs::path g_source;  // the published client
stdfs::path g_client;  // updated by the folder update
stdfs::path g_mirror;  // updated by rsync
stdfs::path g_copy;    // made by cp -a
int g_round = 0;

void Update(const stdfs::path& client, const stdfs::path& source) {
  FolderUpdate({"ALL"}, WholeTreeDescription(), fs::WindowsPath(client.string()),
               fs::WindowsPath(source.string()));
}

bool Rsync(benchmark::State& state) {
  if (Shell("rsync -a --delete " + Quoted(g_source) + "/ " + Quoted(g_mirror) + "/")) return true;
  state.SkipWithError("rsync failed");
  return false;
}

void BM_NoOpFolderUpdate(benchmark::State& state) {
  for (auto _ : state) {
    Update(g_client, g_source);  // in step before the measurement
    if (!TimeIteration(state, [] { Update(g_client, g_source); })) break;
  }
}

void BM_NoOpRsync(benchmark::State& state) {
  for (auto _ : state) {
    if (!Rsync(state)) break;
    if (!TimeIteration(state, [&] { Rsync(state); })) break;
  }
}

void BM_OnePercentFolderUpdate(benchmark::State& state) {
  for (auto _ : state) {
    Update(g_client, g_source);
    TouchOnePercent(g_source, kLargeTree, ++g_round);
    if (!TimeIteration(state, [] { Update(g_client, g_source); })) break;
  }
}

void BM_OnePercentRsync(benchmark::State& state) {
  for (auto _ : state) {
    if (!Rsync(state)) break;
    TouchOnePercent(g_source, kLargeTree, ++g_round);
    if (!TimeIteration(state, [&] { Rsync(state); })) break;
  }
}

// Both copies start from an empty folder with the disk flushed, as the measurements advise.
void BM_FullFolderUpdate(benchmark::State& state) {
  for (auto _ : state) {
    stdfs::remove_all(g_client);
    stdfs::create_directory(g_client);
    Shell("sync");
    if (!TimeIteration(state, [] { Update(g_client, g_source); })) break;
  }
}

void BM_FullCopy(benchmark::State& state) {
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

CU_BENCH(BM_NoOpFolderUpdate, 3);
CU_BENCH(BM_NoOpRsync, 3);
CU_BENCH(BM_OnePercentFolderUpdate, 3);
CU_BENCH(BM_OnePercentRsync, 3);
CU_BENCH(BM_FullFolderUpdate, 1);
CU_BENCH(BM_FullCopy, 1);
CU_BENCH(BM_FullCopyAndSync, 1);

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
  std::FILE* quiet = std::fopen("/dev/null", "w");
  ConsoleUserInterface ui(stdin, quiet, false);
  SetUserInterface(&ui);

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
  const std::uint64_t bytes = MakeTree(g_source, kLargeTree);
  std::printf("source tree: %d files, %.2f GiB\n",
              kLargeTree.folders * kLargeTree.files_per_folder + 1, bytes / double(1ull << 30));
  stdfs::create_directory(g_client);
  stdfs::create_directory(g_mirror);
  Update(g_client, g_source);
  Shell("rsync -a --delete " + Quoted(g_source) + "/ " + Quoted(g_mirror) + "/");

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
  ReportPeakMemory(work);
  SetUserInterface(nullptr);
  return 0;
}
