#include "client/platform/os/com_library.h"

#include <optional>
#include <string>

namespace sarnol::platform {
namespace {

bool IsNameChar(char c) {
  return static_cast<unsigned char>(c) > ' ' && c != 0x7F;
}

bool IsName(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

}  // namespace

ComClassListResult ParseComClassList(std::string_view text) {
  ComClassListResult result;
  const auto fail = [&](std::size_t line, std::string description) {
    result.ok = false;
    result.line = line;
    result.description = std::move(description);
    result.list = {};
    return result;
  };
  bool have_name = false;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (!have_name) {
      if (!IsName(line))
        return fail(number, "the library's name holds a blank or control character");
      result.list.library_name = std::string(line);
      have_name = true;
      continue;
    }
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos)
      return fail(number, "a class needs a name and a class identifier");
    const std::string_view name = line.substr(0, blank);
    if (!IsName(name)) return fail(number, "the class name is empty or holds a control character");
    const std::optional<GUID> clsid = TryStringToGUID(line.substr(blank + 1));
    if (!clsid) return fail(number, "invalid class identifier");
    result.list.classes.push_back({std::string(name), *clsid});
  }
  if (!have_name) return fail(number + 1, "the library's name is missing");
  result.ok = true;
  return result;
}

}  // namespace sarnol::platform
