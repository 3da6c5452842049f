#include "client/updater/4_plan/update_plan.h"

#include <algorithm>
#include <numeric>

#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

bool SameFile(const PlanFile& a, const PlanFile& b, PlanCompare compare) {
  if (a.size < 0 || a.size != b.size) return false;
  if (compare == PlanCompare::kSizeAndTime) return a.time == b.time;
  return a.crc >= 0 && a.crc == b.crc;
}

}  // namespace

std::vector<std::string> UpdatePlan::Names(TActionUpdate action) const {
  std::vector<std::string> names;
  for (const PlanStep& step : steps) {
    if (step.action == action) names.push_back(step.name);
  }
  return names;
}

void UpdatePlan::Add(PlanStep step) {
  constexpr std::int64_t kBlock = 4096;
  if (step.action == actCopy && step.size > 0) {
    staging_bytes += (step.size + kBlock - 1) / kBlock * kBlock;
  }
  steps.push_back(std::move(step));
}

UpdatePlan PlanUpdate(const std::vector<PlanFile>& source, const std::vector<PlanFile>& target,
                      PlanCompare compare) {
  // The target's files by name, equal names in their order.
  std::vector<std::size_t> order(target.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return CompareText(target[a].name, target[b].name) < 0;
  });
  std::vector<bool> matched(target.size());

  UpdatePlan plan;
  for (const PlanFile& file : source) {
    auto it = std::lower_bound(order.begin(), order.end(), file.name,
                               [&](std::size_t index, const std::string& name) {
                                 return CompareText(target[index].name, name) < 0;
                               });
    for (; it != order.end() && CompareText(target[*it].name, file.name) == 0; ++it) {
      if (!matched[*it]) break;
    }
    const bool found = it != order.end() && CompareText(target[*it].name, file.name) == 0;
    if (found) matched[*it] = true;
    if (!found || !SameFile(file, target[*it], compare)) {
      plan.Add({actCopy, file.name,
                file.crc >= 0 ? static_cast<std::uint32_t>(file.crc) : std::uint32_t{0}, file.size,
                -1});
    }
  }
  for (std::size_t j = 0; j < target.size(); ++j) {
    if (!matched[j]) plan.Add({actDelete, target[j].name, 0, -1, -1});
  }
  return plan;
}

}  // namespace sarnol
