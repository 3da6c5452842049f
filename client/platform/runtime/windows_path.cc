#include "client/platform/runtime/windows_path.h"

namespace sarnol {

std::string NormalizePath(std::string_view path) {
  if (path.empty()) return {};
  std::string out;
  out.reserve(path.size());
  out.push_back(path[0] == '/' ? '\\' : path[0]);
  for (std::size_t i = 1; i < path.size(); ++i) {
    const char c = path[i] == '/' ? '\\' : path[i];
    out.push_back(c);
    // Pairs are taken left to right without overlap: the second of a pair is skipped.
    const bool next_is_backslash =
        i + 1 < path.size() && (path[i + 1] == '\\' || path[i + 1] == '/');
    if (c == '\\' && next_is_backslash) ++i;
  }
  while (out.size() >= 2 && out.back() == '\\') out.pop_back();
  return out;
}

std::string AddTrailingBackslash(std::string_view path) {
  std::string out(path);
  if (!out.empty() && out.back() != '\\') out.push_back('\\');
  return out;
}

}  // namespace sarnol
