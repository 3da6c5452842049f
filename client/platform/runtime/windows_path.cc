/*
 * Takes apart, joins and matches backslash-separated paths as plain text, and checks names from
 * outside before placing them under a folder. Apart from the normalizing and resolving functions,
 * which turn forward slashes into backslashes, the code splits at backslashes only, so other paths
 * should be normalized first. Mask matching folds letter case before a shared wildcard matcher
 * runs.
 */
#include "client/platform/runtime/windows_path.h"

#include <algorithm>
#include <cerrno>

#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

bool IsAscii(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// * and ? over two sequences already folded to one letter case.
template <typename Text>
bool WildcardMatch(const Text& name, const Text& mask) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t n = 0, m = 0, star = kNone, resume = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, so a '*' in the mask acts as a wildcard even where the
    // name holds that same character.
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (star != kNone) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

bool FoldedMatch(std::string_view name, std::string_view mask) {
  if (IsAscii(name) && IsAscii(mask))
    return WildcardMatch(AsciiUpperCase(name), AsciiUpperCase(mask));
  // Matching on UTF-8 bytes would make '?' take half of a Cyrillic letter; in UTF-16 that letter
  // is one unit.
  return WildcardMatch(Utf8ToUtf16(UpperCase(name)), Utf8ToUtf16(UpperCase(mask)));
}

// Windows drops trailing dots and blanks of a component, so "..", ". ." and "..." all climb.
bool ClimbsUp(std::string_view component) {
  std::size_t dots = 0;
  for (const char c : component) {
    if (c == '.') {
      ++dots;
    } else if (c != ' ') {
      return false;
    }
  }
  // A single dot names the folder itself and an empty component has no dots, so neither counts as
  // climbing.
  return dots >= 2;
}

bool IsDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string NormalizePath(std::string_view path) {
  if (path.empty()) return {};
  std::string out;
  out.reserve(path.size());
  // The first character is copied outside the loop, so a pair starting there is not collapsed:
  // "//srv//a/" becomes "\\srv\a". The trimming at the end also shortens "C:\" to "C:", while a
  // lone "\" stays.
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

std::string RemoveTrailingBackslash(std::string_view path) {
  if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path);
}

std::string ExtractFilePath(std::string_view path) {
  const std::size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ExtractFileName(std::string_view path) {
  const std::size_t slash = path.rfind('\\');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Repeated calls climb one level at a time: "C:\a\b" gives "C:\a", then "C:", then an empty text.
std::string ParentFolder(std::string_view path) {
  const std::size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  out.push_back('\\');
  out.append(name);
  return out;
}

std::string CollapseDoubledBackslashes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    out += path[i];
    if (path[i] == '\\' && i + 1 < path.size() && path[i + 1] == '\\') ++i;
  }
  return out;
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('\\', start);
    // For the last part `end` is npos, and substr cuts the oversized count to what remains. An
    // empty path thus yields one empty part.
    parts.emplace_back(path.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  // When this fails, a mask ending in ".*" gets a second try without those two characters:
  // "readme" fails "*.*" for want of a dot but matches "*".
  if (FoldedMatch(name, mask)) return true;
  // Windows reads "name.*" as "name with any extension or none".
  return mask.size() >= 2 && mask.substr(mask.size() - 2) == ".*" &&
         FoldedMatch(name, mask.substr(0, mask.size() - 2));
}

bool ResolveInsideFolder(std::string_view folder, std::string_view name, std::string& path) {
  std::string windows_name(name);
  // Done before the checks, so that "../x" is split and judged just like "..\x".
  for (char& c : windows_name)
    if (c == '/') c = '\\';
  const std::string_view n(windows_name);
  bool refused = n.empty() || n.back() == '\\' || n.find('\0') != std::string_view::npos ||
                 n.substr(0, 2) == "\\\\";
  // One leading backslash is skipped before looking for a drive, so "\C:\x" is refused along with
  // "C:\x".
  const std::string_view first = n.substr(n.substr(0, 1) == "\\" ? 1 : 0);
  if (first.size() >= 2 && first[1] == ':' && IsDriveLetter(first[0]))
    refused = true;  // a drive prefix
  // Visits each component, the last one ending at n.size(); i then becomes n.size() + 1 and the
  // loop stops.
  for (std::size_t i = 0; !refused && i <= n.size();) {
    const std::size_t end = std::min(n.find('\\', i), n.size());
    refused = ClimbsUp(n.substr(i, end - i));
    i = end + 1;
  }
  if (refused) {
    errno = EINVAL;
    return false;
  }
  // The folder, a backslash and the name, with doubled backslashes of the joint collapsed.
  path.assign(folder);
  // Only the joint and the name are collapsed, so the leading "\\" of a share in `folder`
  // survives. The name "\a" becomes "\\a" at the joint and then "\a".
  path += CollapseDoubledBackslashes("\\" + windows_name);
  return true;
}

}  // namespace sarnol
