// The inventory of a client tree of 10,000 files (every file matched by the masks) against the
// floor of any inventory: one readdir + stat walk of the same tree.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "client/updater/3_inventory/file_inventory.h"

namespace {

// Times two ways of listing one generated tree under g_root: a plain recursive walk and
// TFilesList::BuildFileList. main creates the temporary root, fills it through MakeTree and
// compares the two counts before any timing. Both benchmarks only read the tree, so it has to stay
// in place until RunInterleaved returns.
constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 500;
std::string g_root;

// Counts the regular files of a tree with readdir and fstatat, as plainly as it can be done.
long Walk(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  long files = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", without which the recursion would re-enter the same folder or climb out
    // of the tree.
    if (entry->d_name[0] == '.' && (entry->d_name[1] == '\0' || entry->d_name[1] == '.')) continue;
    struct stat st {};
    // Flags of 0 follow symbolic links, so a link to a file counts as a file.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      files += Walk(folder + "/" + entry->d_name);
    } else if (S_ISREG(st.st_mode)) {
      // Uses the stat result, as an inventory would, so the compiler can't treat it as unused.
      benchmark::DoNotOptimize(st.st_mtim);
      ++files;
    }
  }
  ::closedir(dir);
  return files;
}

void BM_ReaddirStatWalk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Walk(g_root));
}

void BM_BuildFileList(benchmark::State& state) {
  const std::vector<std::string> masks = {"*.dll", "*.ini", "Sub*\\*.dll", "Sub*\\*.fr3"};
  for (auto _ : state) {
    // A fresh list each pass, so every iteration starts empty; its construction and destruction
    // are timed too.
    sarnol::TFilesList list;
    benchmark::DoNotOptimize(list.BuildFileList(masks, g_root));
  }
}

BENCHMARK(BM_ReaddirStatWalk)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();
BENCHMARK(BM_BuildFileList)->Unit(benchmark::kMillisecond)->Repetitions(9)->UseRealTime();

void MakeTree() {
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = f == 0 ? g_root : g_root + "/Sub" + std::to_string(f);
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      // Folder 0 is the root. The extensions alternate so that each name fits exactly one mask:
      // File_3 in Sub1 is .dll, File_4 is .fr3, and 20 * 500 gives 10,000 files.
      const char* ext = f == 0 ? (i % 2 ? ".dll" : ".ini") : (i % 2 ? ".dll" : ".fr3");
      const std::string name = folder + "/File_" + std::to_string(i) + ext;
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        if (::write(fd, name.data(), name.size()) < 0) std::perror("write");
        ::close(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/inv_XXXXXX";
  // mkdtemp replaces the X's inside dir itself, so g_root can be set only afterwards.
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_root = dir;
  MakeTree();
  sarnol::TFilesList list;
  list.BuildFileList({"*.dll", "*.ini", "Sub*\\*.dll", "Sub*\\*.fr3"}, g_root);
  const long walked = Walk(g_root);
  std::printf("inventory %d files, walk %ld files: %s\n", list.Count(), walked,
              list.Count() == walked ? "identical" : "DIFFERENT");

  sarnol::bench::MinTimeReporter reporter;
  sarnol::bench::RunInterleaved(argc, argv, reporter);
  std::filesystem::remove_all(dir);
  sarnol::bench::PrintRatio(reporter, "BuildFileList / readdir+stat walk speed",
                            "BM_ReaddirStatWalk", "BM_BuildFileList", 0.5);
  // The exit code depends on the counts alone, not on the speed ratio.
  return list.Count() == walked ? 0 : 1;
}
