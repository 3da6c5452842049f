// The inventory of a generated tree of 10,000 files (about 1 GiB) with the CRC-32 of every file,
// as the server update sends it, against reading every file with `cat` to /dev/null, both from a
// warm page cache.
#include "bench/client_tree.h"
#include "client/updater/2_description/resource_description.h"
#include "client/updater/3_inventory/file_inventory.h"

namespace sarnol::bench {
namespace {

stdfs::path g_source;

void WarmUp() {
  Shell("find " + Quoted(g_source) + " -type f -print0 | xargs -0 cat > /dev/null");
}

void BM_InventoryWithCrc(benchmark::State& state) {
  const std::vector<std::string> masks = CollectResourceMasks({"ALL"}, WholeTreeDescription());
  for (auto _ : state) {
    WarmUp();
    std::uint32_t sum = 0;
    int count = 0;
    if (!TimeIteration(state, [&] {
          TFilesList list;
          list.BuildFileList(masks, fs::WindowsPath(g_source.string()));
          count = list.Count();
          for (int i = 0; i < count; ++i) sum += list.GetData(i)->CRC32();
        })) {
      break;
    }
    benchmark::DoNotOptimize(sum);
    // Every file, and the root's files once more: they also match the folder part of "*\*".
    if (count != kLargeTree.folders * kLargeTree.files_per_folder + 2) {
      state.SkipWithError(("the inventory found " + std::to_string(count) + " files").c_str());
      break;
    }
  }
}

void BM_CatEveryFile(benchmark::State& state) {
  for (auto _ : state) {
    WarmUp();
    if (!TimeIteration(state, [] { WarmUp(); })) break;
  }
}

BENCHMARK(BM_InventoryWithCrc)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(5);
BENCHMARK(BM_CatEveryFile)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(5);

}  // namespace
}  // namespace sarnol::bench

int main(int argc, char** argv) {
  using namespace sarnol::bench;
  BenchFolder work("file_inventory_bench");
  g_source = work / "source";
  const std::uint64_t bytes = MakeTree(g_source, kLargeTree);
  std::printf("tree: %d files, %.2f GiB\n", kLargeTree.folders * kLargeTree.files_per_folder + 1,
              bytes / double(1ull << 30));
  MinTimeReporter reporter;
  RunInterleaved(argc, argv, reporter);
  PrintTimeRatio(reporter, "inventory with the CRC of every file / cat of every file",
                 "BM_CatEveryFile", "BM_InventoryWithCrc", 1.2);
  return 0;
}
