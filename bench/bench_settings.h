// Sizes of a benchmark that the environment may change, so that a long run can be made short.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace sarnol::bench {

// A size from the environment, or the default when it is unset or no positive number.
inline std::uint64_t Setting(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return *end == '\0' && value > 0 ? value : fallback;
}

}  // namespace sarnol::bench
