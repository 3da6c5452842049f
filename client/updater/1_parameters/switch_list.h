// The command-line switch list: one entry per argument after the program path, in order. An entry
// with a colon has a name part (before the first colon) and a value part (after it); names compare
// without regard to letter case. Process-wide; user-interface thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sarnol {

// Replaces the list with the arguments 1 to argc - 1.
void InitSwitchList(int argc, const char* const* argv);
void SetSwitchList(std::vector<std::string> entries);
const std::vector<std::string>& SwitchList();

// True when some entry's name part, or some whole entry, equals the name.
bool HasSwitch(std::string_view name);
// When HasSwitch holds: the value part of the first entry whose name part equals the name (empty
// when the switch is given in bare form only); otherwise the default.
std::string SwitchValue(std::string_view name, std::string_view default_value);
// Deletes the first entry that equals the name as a whole (the bare form).
void RemoveSwitch(std::string_view name);
// The entries joined by single blanks; an entry that is empty or holds a blank, a control character
// or a double quote is put in double quotes with inner quotes doubled, and backslashes before a
// double quote doubled, so that the Windows command-line rules split the text back into the
// entries.
std::string SwitchesText();

}  // namespace sarnol
