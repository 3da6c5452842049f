/*
 * Counts in one captured integer how often a ScopeExit runs its callable: once at the closing
 * brace, once while an exception unwinds, not at all after Release.
 */
#include "client/platform/runtime/scope_exit.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sarnol::platform {
namespace {

TEST(ScopeExitTest, RunsOnReturnAndExceptionButNotOnceReleased) {
  int runs = 0;
  {
    ScopeExit count([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    ScopeExit count([&] { ++runs; });
    throw std::runtime_error("leaving");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 2);
  {
    ScopeExit count([&] { ++runs; });
    count.Release();
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace sarnol::platform
