// The memory budget of job results: reservations refused past the limit with nothing reserved,
// charges that give their bytes back once, when they go or are moved over, and bytes shared by
// several holders charged until the last of them lets go.
#include "server/base/memory_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace sarnol::testing {
namespace {

TEST(MemoryBudgetTest, ReservationsStopAtTheLimitAndAZeroLimitBoundsNothing) {
  const struct {
    std::uint64_t limit;
    std::uint64_t first;
    std::uint64_t second;
    bool second_fits;
  } cases[] = {
      {100, 60, 40, true},
      {100, 60, 41, false},
      {100, 0, 101, false},
      {100, 1, UINT64_MAX, false},  // no wrap-around past the limit
      {0, UINT64_MAX / 2, UINT64_MAX / 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + ": " + std::to_string(c.first) + " + " +
                 std::to_string(c.second));
    MemoryBudget budget(c.limit);
    ASSERT_TRUE(budget.TryReserve(c.first));
    EXPECT_EQ(budget.TryReserve(c.second), c.second_fits);
    EXPECT_EQ(budget.Used(), c.first + (c.second_fits ? c.second : 0));
  }
}

TEST(MemoryBudgetTest, ChargesGiveTheirBytesBackOnceWhenTheLastHolderGoes) {
  const auto budget = std::make_shared<MemoryBudget>(1000);
  ASSERT_TRUE(budget->TryReserve(300));
  BudgetCharge charge(budget, 300);
  BudgetCharge moved = std::move(charge);
  charge.Reset();  // moved from: holds nothing
  EXPECT_EQ(budget->Used(), 300u);
  {
    ASSERT_TRUE(budget->TryReserve(200));
    BudgetCharge other(budget, 200);
    moved = std::move(other);  // gives the 300 back, takes over the 200
    EXPECT_EQ(budget->Used(), 200u);
  }
  EXPECT_EQ(budget->Used(), 200u);

  std::shared_ptr<const std::string> bytes = ChargedBytes("packet", std::move(moved));
  std::shared_ptr<const std::string> transfer = bytes;  // a packet kept by its job and transfer
  EXPECT_EQ(*transfer, "packet");
  bytes.reset();
  EXPECT_EQ(budget->Used(), 200u);
  transfer.reset();
  EXPECT_EQ(budget->Used(), 0u);
}

}  // namespace
}  // namespace sarnol::testing
