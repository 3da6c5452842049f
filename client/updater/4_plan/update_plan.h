// The plan of one update: which files to copy into the client folder, which to remove from it, and
// how many bytes staging the copies writes. One planning step makes it from two inventories (the
// folder update's source and client folders, the server's release and the client's list); the
// server update reads it from the server's reply to "compare_files".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/platform/runtime/date_time.h"
#include "client/updater/5_transaction/update_transaction.h"

namespace sarnol {

// One file of an inventory as the planning step compares it.
struct PlanFile {
  std::string name;        // relative to the folder; compared without regard to letter case
  std::int64_t size = -1;  // -1: unknown
  std::int64_t crc = -1;   // the CRC-32, -1: unknown
  TDateTime time = 0;      // the modification time, when the comparison goes by it
};

// What decides that a file of the source and a file of the target are the same file: the size and
// either the modification time (folders side by side) or the CRC-32 (a release and its client).
// An unknown size or CRC is never the same.
enum class PlanCompare { kSizeAndTime, kSizeAndCrc };

struct UpdatePlan {
  // One file to copy or to remove.
  struct PlanStep {
    TActionUpdate action = actCopy;
    std::string name;
    std::uint32_t crc = 0;   // for a copy: the expected CRC-32, 0 when unknown
    std::int64_t size = -1;  // for a copy: the file's size, -1 when unknown
    int entry = -1;          // the entry of the server's reply that asked for it, -1 for none
  };
  // The copies and the removals in the order they are carried out.
  std::vector<PlanStep> steps;
  // What staging the copies writes at most, in whole blocks of 4096 bytes (a copy of unknown size
  // counts nothing).
  std::int64_t staging_bytes = 0;

  bool Empty() const noexcept { return steps.empty(); }
  int Steps() const noexcept { return static_cast<int>(steps.size()); }
  // The names of the steps with the action, in order.
  std::vector<std::string> Names(TActionUpdate action) const;
  // Appends a copy or a removal, counting the bytes that a copy stages.
  void Add(PlanStep step);
};

// The plan that brings the target in step with the source: a copy for every source file that the
// target lacks or that differs by the comparison, then a removal for every target file that no
// source file matched. Names are matched without regard to letter case, each target file with one
// source file at most (the first of the source's order). The lists are taken as given: the callers
// leave out what is none of the update's business (files outside the masks, staged files).
UpdatePlan PlanUpdate(const std::vector<PlanFile>& source, const std::vector<PlanFile>& target,
                      PlanCompare compare);

}  // namespace sarnol
