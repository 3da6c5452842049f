// The errors that the server answers with: an ENError whose short message is the user's text, code
// -1. The text often carries outside input (names, values), so it is never read for the markers
// that ENError::Create splits.
#pragma once

#include <string>

#include "client/kernel/base/en_error.h"

namespace sarnol {

[[noreturn]] inline void RaiseServerError(const std::string& message) {
  throw ENError::CreateAlter(message, "");
}

}  // namespace sarnol
