// The error that a call raises, as "<class name>: <message>", so that a test asserts the exact type
// and text in one comparison; "no error" when the call returns.
#pragma once

#include <string>

#include "client/platform/runtime/exceptions.h"

namespace sarnol::testing {

template <typename Call>
std::string Raised(Call&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  return "no error";
}

}  // namespace sarnol::testing
