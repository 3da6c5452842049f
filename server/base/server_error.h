// The errors that the server answers with: an ENError whose short message is the user's text, code
// -1. The text often carries outside input (names, values), so it is never read for the markers
// that ENError::Create splits.
#pragma once

#include <cstdint>
#include <string>

#include "client/kernel/base/en_error.h"

namespace sarnol {

[[noreturn]] inline void RaiseServerError(const std::string& message) {
  throw ENError::CreateAlter(message, "");
}

// "error: " and the error document: ERROR with the attribute code, MESSAGE and ALTERMSG.
std::string ErrorReply(const std::string& message, const std::string& alter_message,
                       std::int32_t code);
// The same for an error, with its ignore parameters when it is ignorable.
std::string ErrorReply(const ENError& error);

}  // namespace sarnol
