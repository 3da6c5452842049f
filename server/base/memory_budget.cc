/*
 * Counts reserved bytes in one atomic number, without a lock, and ties a charge to the bytes it
 * pays for.
 */
#include "server/base/memory_budget.h"

namespace sarnol {

bool MemoryBudget::TryReserve(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids overflow: with limit 100 and 70 used, 40 is refused because 70 > 60.
    if (limit_ > 0 && (bytes > limit_ || used > limit_ - bytes)) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::Release(std::uint64_t bytes) {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
}

std::shared_ptr<const std::string> ChargedBytes(std::string bytes, BudgetCharge charge) {
  struct Holder {
    std::string bytes;
    BudgetCharge charge;
  };
  auto holder = std::make_shared<Holder>(Holder{std::move(bytes), std::move(charge)});
  // Points at the bytes but owns the whole holder, charge included.
  return std::shared_ptr<const std::string>(holder, &holder->bytes);
}

}  // namespace sarnol
