// The inventory with its folders listed side by side: the same list as one listing after another.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "client/updater/3_inventory/file_inventory.h"
#include "tests/updater/file_inventory_fixture.h"

namespace sarnol::testing {
namespace {

// Name, size and time of every item, in order.
using Item = std::tuple<std::string, std::int64_t, double>;
std::vector<Item> Items(const TFilesList& list) {
  std::vector<Item> items;
  for (int i = 0; i < list.Count(); ++i) {
    items.emplace_back(list[i], list.GetData(i)->Size(), list.GetData(i)->FileTime());
  }
  return items;
}

TEST_F(FileInventoryTest, FoldersListedSideBySideGiveTheListOfOneListingAfterAnother) {
  for (int f = 0; f < 12; ++f) {
    const std::string folder = (f % 2 ? "Reports" : "reports") + std::to_string(f);
    for (int i = 0; i <= f; ++i) {
      dir_.Write(folder + "/r" + std::to_string(i) + ".fr3", std::string(i + 1, 'x'),
                 1700000000000000000 + f * 1000000000LL + i);
      dir_.Write(folder + "/Old/o" + std::to_string(i) + ".fr3", "old");
    }
  }
  dir_.Write("a.fr3", "root");
  const std::vector<std::vector<std::string>> masks = {
      {"*\\*.fr3"},
      {"Reports*\\*.fr3", "reports*\\Old\\*.FR3"},
      {"*\\*\\*", "*\\*.fr3"},  // two masks through the same folders
      {"REPORTS3\\*.fr3"},
  };
  for (const auto& m : masks) {
    SCOPED_TRACE(::testing::PrintToString(m));
    TFilesList alone;
    alone.BuildFileList(m, dir_.Win());
    TFilesList side_by_side;
    side_by_side.SetListingThreads(4);
    side_by_side.BuildFileList(m, dir_.Win());
    EXPECT_FALSE(Items(alone).empty());
    EXPECT_EQ(Items(side_by_side), Items(alone));
  }
}

}  // namespace
}  // namespace sarnol::testing
