/*
 * Checks how a plan is worked out from what the source and the client hold: a file that is missing
 * or differs is copied, one the source lacks is deleted. Two tests give PlanUpdate lists made by
 * hand, so that size, CRC and time can be varied or left unknown; the last goes from a resource
 * description through its masks to real folders. No file is updated here: only the returned plan
 * is compared.
 */
#include "client/updater/4_plan/update_plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "client/kernel/base/xml.h"
#include "client/updater/2_description/resource_description.h"
#include "client/updater/6_update/folder_update.h"
#include "tests/support/scratch_folder.h"

namespace sarnol {
namespace {

using Step = std::tuple<TActionUpdate, std::string>;

// Keeps the action and name of each step in plan order, so that a whole plan can be compared at
// once; size and CRC are left out and need checks of their own.
std::vector<Step> Steps(const UpdatePlan& plan) {
  std::vector<Step> out;
  for (const UpdatePlan::PlanStep& s : plan.steps) out.emplace_back(s.action, s.name);
  return out;
}

// With kSizeAndCrc an unknown size does not count as equal even when both sides have -1, so the
// file is copied. With kSizeAndTime the CRC is not looked at: 7 against 8 plans nothing.
TEST(PlanUpdateTest, DecidesEachFileByItsComparison) {
  constexpr auto kCrc = PlanCompare::kSizeAndCrc;
  constexpr auto kTime = PlanCompare::kSizeAndTime;
  const struct {
    const char* what;
    std::optional<PlanFile> source, target;
    PlanCompare compare;
    std::vector<Step> expected;
  } cases[] = {
      {"missing", PlanFile{"a.dll", 5, 7}, std::nullopt, kCrc, {{actCopy, "a.dll"}}},
      {"extra", std::nullopt, PlanFile{"a.dll", 5, 7}, kCrc, {{actDelete, "a.dll"}}},
      {"equal", PlanFile{"a.dll", 5, 7}, PlanFile{"a.dll", 5, 7}, kCrc, {}},
      {"equal, names differ in case",
       PlanFile{"Rep\\A.DLL", 5, 7},
       PlanFile{"rep\\a.dll", 5, 7},
       kCrc,
       {}},
      {"size differs",
       PlanFile{"a.dll", 5, 7},
       PlanFile{"a.dll", 6, 7},
       kCrc,
       {{actCopy, "a.dll"}}},
      {"CRC differs", PlanFile{"a.dll", 5, 7}, PlanFile{"a.dll", 5, 8}, kCrc, {{actCopy, "a.dll"}}},
      {"client's CRC unknown",
       PlanFile{"a.dll", 5, 7},
       PlanFile{"a.dll", 5, -1},
       kCrc,
       {{actCopy, "a.dll"}}},
      {"client's size unknown",
       PlanFile{"a.dll", -1, 7},
       PlanFile{"a.dll", -1, 7},
       kCrc,
       {{actCopy, "a.dll"}}},
      {"time differs",
       PlanFile{"a.dll", 5, -1, 1.5},
       PlanFile{"a.dll", 5, -1, 1.25},
       kTime,
       {{actCopy, "a.dll"}}},
      {"same size and time, CRC not asked",
       PlanFile{"a.dll", 5, 7, 1.5},
       PlanFile{"a.dll", 5, 8, 1.5},
       kTime,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PlanFile> source, target;
    if (c.source) source.push_back(*c.source);
    if (c.target) target.push_back(*c.target);
    EXPECT_EQ(Steps(PlanUpdate(source, target, c.compare)), c.expected);
  }
}

TEST(PlanUpdateTest, CopiesInTheSourcesOrderThenRemovalsAndCountsWholeBlocks) {
  const std::vector<PlanFile> source = {{"z.dll", 1, 1},
                                        {"b.dll", 4096, 2},
                                        {"same.dll", 9, 3},
                                        {"a.dll", 4097, 4},
                                        {"u.dll", -1, 5}};
  // Two client files named alike: the first is matched, the other removed.
  const std::vector<PlanFile> target = {
      {"y.ini", 1, 1}, {"SAME.dll", 9, 3}, {"same.DLL", 9, 3}, {"c.ini", 1, 1}};
  const UpdatePlan plan = PlanUpdate(source, target, PlanCompare::kSizeAndCrc);
  EXPECT_EQ(Steps(plan), (std::vector<Step>{{actCopy, "z.dll"},
                                            {actCopy, "b.dll"},
                                            {actCopy, "a.dll"},
                                            {actCopy, "u.dll"},
                                            {actDelete, "y.ini"},
                                            {actDelete, "same.DLL"},
                                            {actDelete, "c.ini"}}));
  // Each copy is rounded up to blocks of 4096: z.dll with 1 byte takes 4096, b.dll 4096, a.dll
  // with 4097 takes 8192. The unknown size of u.dll adds nothing, and removals need no space.
  EXPECT_EQ(plan.staging_bytes, 4096 + 4096 + 8192);
  // Step 2 is a.dll, which carries the CRC and size of the source's list.
  EXPECT_EQ(plan.steps[2].crc, 4u);
  EXPECT_EQ(plan.steps[2].size, 4097);
  EXPECT_EQ(plan.Names(actDelete), (std::vector<std::string>{"y.ini", "same.DLL", "c.ini"}));
}

// The folder update plans only within the masks of the selected resources: the updater's own
// resource is never selected, and files no mask takes stay as they are on both sides.
TEST(PlanUpdateTest, FolderPlanKeepsToTheSelectedMasks) {
  testing::ScratchFolder source, client;
  const std::int64_t t = 1600000000000000000;
  for (const char* name : {"servintf.dll", "same.dll", "notes.txt", "UPDATER.EXE"}) {
    source.Write(name, name, t);
  }
  source.Write("new.dll", "new", t);
  source.Write("sized.dll", "four", t);
  source.Write("timed.dll", "same", t);
  for (const char* name : {"servintf.dll", "same.dll"}) client.Write(name, name, t);
  client.Write("sized.dll", "three", t);
  // Same size and content but another time: the file is still copied, although the client's is the
  // later one.
  client.Write("timed.dll", "same", t + 1000000000);
  client.Write("extra.dll", "x", t);
  client.Write("readme.txt", "mine", t);
  client.Write("UPDATER.EXE", "older", t);
  // The name does not end in .dll, so the mask passes it by and it is not planned as an extra
  // file.
  client.Write("same.dll.~new", "staged", t);

  const XmlElement description = ElementFromText(
      "<RESOURCELIST><RESOURCE><RESOURCE NAME='CLIENT' REQUIRED='1'><ITEM><ITEM PATH='*.dll'/>"
      "</ITEM></RESOURCE><RESOURCE NAME='UPDATER' REQUIRED='1'><ITEM><ITEM PATH='UPDATER.EXE'/>"
      "</ITEM></RESOURCE></RESOURCE></RESOURCELIST>",
      true);
  // No resource is asked for by name: CLIENT is selected because it is required, so *.dll is the
  // only mask.
  const std::vector<std::string> masks =
      CollectResourceMasks(SelectResources(description, {}), description);
  const UpdatePlan plan = PlanFolderUpdate(masks, client.Win(), source.Win());
  EXPECT_EQ(Steps(plan), (std::vector<Step>{{actCopy, "new.dll"},
                                            {actCopy, "sized.dll"},
                                            {actCopy, "timed.dll"},
                                            {actDelete, "extra.dll"}}));
  // The three copies, of 3, 4 and 4 bytes, take one block each.
  EXPECT_EQ(plan.staging_bytes, 3 * 4096);
}

}  // namespace
}  // namespace sarnol
