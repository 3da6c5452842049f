// The verdict lines of a load benchmark: the update's slowest time under load against its fastest
// alone (goal: under twice), and the server's peak resident size (goal: under 512 MiB).
#pragma once

#include <cstddef>
#include <cstdio>

namespace sarnol::bench {

inline void PrintLoadVerdict(const char* update, std::size_t rounds, double loaded, double alone,
                             double peak_mib, double peak_alone_mib) {
  const double ratio = loaded / alone;
  std::printf(
      "%s update, slowest of %zu under load / fastest of %zu alone: %.3f s / %.3f s = ratio %.2f "
      "(goal under 2) %s\n",
      update, rounds, rounds, loaded, alone, ratio, ratio < 2 ? "met" : "NOT met");
  std::printf(
      "server peak resident size (VmHWM): %.1f MiB under load (%.1f MiB after the updates alone; "
      "goal under 512 MiB) %s\n",
      peak_mib, peak_alone_mib, peak_mib >= 0 && peak_mib < 512 ? "met" : "NOT met");
}

}  // namespace sarnol::bench
