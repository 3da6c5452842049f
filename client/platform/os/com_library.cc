#include "client/platform/os/com_library.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/platform/runtime/exceptions.h"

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

void RaiseCannotLoad(std::string_view file, HRESULT status, std::string_view reason) {
  throw OleSysError(
      "Не удалось загрузить библиотеку \"" + std::string(file) + "\". " + std::string(reason),
      status);
}

void TakeComClassList(std::string_view file, DllGetClassListFunction* entry, ComClassList& list) {
  char* buffer = nullptr;
  const HRESULT status = entry(&buffer);
  const std::unique_ptr<char, decltype(&CoTaskMemFree)> owned(buffer, &CoTaskMemFree);
  if (Failed(status)) RaiseCannotLoad(file, status, ComErrorText(status));
  if (!buffer) RaiseCannotLoad(file, E_POINTER, "Библиотека не сообщила список своих классов.");
  ComClassListResult result = ParseComClassList(buffer);
  if (!result.ok) {
    throw OleSysError("Неверный список классов библиотеки \"" + std::string(file) + "\", строка " +
                          std::to_string(result.line) + ": " + result.description + ".",
                      TYPE_E_INVDATAREAD);
  }
  list = std::move(result.list);
}

}  // namespace sarnol::platform
