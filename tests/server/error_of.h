// The error that an action of a server's part raises, as the tests compare it: an ENError by the
// user's message, any other Exception by its class and message; "no error" when none is raised.
#pragma once

#include <functional>
#include <string>

#include "client/kernel/base/en_error.h"

namespace sarnol::testing {

inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ENError& e) {
    return e.Msg();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  return "no error";
}

}  // namespace sarnol::testing
