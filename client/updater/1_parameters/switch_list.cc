/*
 * Keeps the command-line switches in one process-wide list and looks them up by name.
 * InitSwitchList and SetSwitchList replace the whole list; until one of them runs it is empty, so
 * lookups find nothing and SwitchValue gives its default. Queries scan the list in order on each
 * call.
 */
#include "client/updater/1_parameters/switch_list.h"

#include <algorithm>

#include "client/platform/runtime/command_line.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

std::vector<std::string>& Entries() {
  // Built on first use, so the list exists whichever caller comes first.
  static std::vector<std::string> entries;
  return entries;
}

// The name part of an entry with a colon; nothing for a bare entry.
bool NamePartEquals(std::string_view entry, std::string_view name) {
  const size_t colon = entry.find(':');
  return colon != std::string_view::npos && SameText(entry.substr(0, colon), name);
}

}  // namespace

void InitSwitchList(int argc, const char* const* argv) {
  std::vector<std::string> entries;
  for (int i = 1; i < argc; ++i) entries.emplace_back(argv[i]);
  SetSwitchList(std::move(entries));
}

void SetSwitchList(std::vector<std::string> entries) {
  Entries() = std::move(entries);
}

const std::vector<std::string>& SwitchList() {
  return Entries();
}

bool HasSwitch(std::string_view name) {
  return std::any_of(Entries().begin(), Entries().end(), [&](const std::string& entry) {
    return NamePartEquals(entry, name) || SameText(entry, name);
  });
}

std::string SwitchValue(std::string_view name, std::string_view default_value) {
  if (!HasSwitch(name)) return std::string(default_value);
  for (const std::string& entry : Entries()) {
    // Cuts at the first colon only: "a:b:c" asked for "a" gives "b:c".
    if (NamePartEquals(entry, name)) return entry.substr(entry.find(':') + 1);
  }
  return {};
}

// An entry such as "name:value" stays, so HasSwitch can still be true afterwards.
void RemoveSwitch(std::string_view name) {
  auto& entries = Entries();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const std::string& entry) { return SameText(entry, name); });
  // Erasing at end() would be undefined.
  if (it != entries.end()) entries.erase(it);
}

std::string SwitchesText() {
  return platform::JoinCommandLine(Entries());
}

}  // namespace sarnol
