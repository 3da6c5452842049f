// The bytes that the job results of all sessions hold together, their data packets and the
// transfers that serve them included, against one limit. A charge reserves bytes and gives them
// back when it goes; bytes that several holders share (a packet kept by its job and then by its
// transfer) are charged once, for as long as any holder keeps them. Safe from many threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace sarnol {

class MemoryBudget {
 public:
  // A limit of zero bounds nothing.
  explicit MemoryBudget(std::uint64_t limit) : limit_(limit) {}

  // Reserves the bytes; false, with nothing reserved, when they would exceed the limit.
  bool TryReserve(std::uint64_t bytes);
  void Release(std::uint64_t bytes);
  std::uint64_t Used() const { return used_.load(std::memory_order_relaxed); }
  std::uint64_t Limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// Bytes reserved in a budget until the charge goes. Movable, not copyable.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  BudgetCharge(std::shared_ptr<MemoryBudget> budget, std::uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  ~BudgetCharge() { Reset(); }
  BudgetCharge(BudgetCharge&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetCharge& operator=(BudgetCharge&& other) noexcept {
    if (this != &other) {
      Reset();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

  void Reset() {
    if (budget_ && bytes_ > 0) budget_->Release(bytes_);
    budget_.reset();
    bytes_ = 0;
  }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  std::uint64_t bytes_ = 0;
};

// Bytes that hold their charge: the charge goes with the last holder of the pointer.
std::shared_ptr<const std::string> ChargedBytes(std::string bytes, BudgetCharge charge);

}  // namespace sarnol
