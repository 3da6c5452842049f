// Checks that an action raises one exception type with exactly the message a user would read.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace sarnol::testing {

template <class Error, class Action>
void ExpectError(Action&& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no error; expected: " << message;
  } catch (const Error& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

}  // namespace sarnol::testing
