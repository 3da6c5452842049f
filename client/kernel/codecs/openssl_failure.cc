/*
 * Reads the oldest error code before clearing the queue, as clearing first would lose the reason.
 */
#include "client/kernel/codecs/openssl_failure.h"

#include <openssl/err.h>

namespace sarnol {

std::string OpenSslFailure(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace sarnol
