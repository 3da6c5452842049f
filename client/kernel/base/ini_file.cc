#include "client/kernel/base/ini_file.h"

#include "client/platform/os/file_system.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {

// The pieces are views into text, which must outlive them. Empty lines are kept so that callers
// can count line numbers: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string_view> SplitTextLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return lines;
}

bool IniLineHasName(std::string_view line, std::string_view name) {
  const size_t eq = line.find('=');
  return eq != std::string_view::npos && SameText(line.substr(0, eq), name);
}

std::string_view IniLineValue(std::string_view line) {
  const size_t eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
}

IniFile IniFile::FromText(std::string_view text) {
  IniFile ini;
  Section* current = nullptr;
  int number = 0;
  for (const std::string_view raw : SplitTextLines(text)) {
    ++number;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    const auto issue = [&](IniIssue::Kind kind, std::string description) {
      ini.issues_.push_back({number, kind, std::move(description)});
    };
    if (line[0] == '[') {
      if (line.size() >= 2 && line.back() == ']') {
        std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
        if (name.empty()) issue(IniIssue::Kind::kEmptySectionName, "empty section name");
        current = &ini.Obtain(name);
        continue;
      }
      issue(IniIssue::Kind::kUnclosedSection, "section header without ']'");
      if (current != nullptr) current->lines.push_back(line);
      continue;
    }
    if (current == nullptr) {
      issue(IniIssue::Kind::kOutsideSection, "text before the first section is ignored");
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      issue(IniIssue::Kind::kMissingEquals, "line without '='");
      current->lines.push_back(line);
      continue;
    }
    const std::string_view view(line);
    current->lines.push_back(Trim(view.substr(0, eq)) + "=" + Trim(view.substr(eq + 1)));
  }
  return ini;
}

IniFile IniFile::FromBytes(std::string_view bytes) {
  return FromText(DecodeExternalText(bytes));
}

IniFile IniFile::FromFile(std::string_view file_name) {
  IniFile ini = fs::FileExists(file_name) ? FromBytes(fs::ReadFileBytes(file_name)) : IniFile();
  ini.file_name_ = file_name;
  return ini;
}

size_t IniFile::IndexOf(std::string_view section) const {
  size_t i = 0;
  while (i < sections_.size() && !SameText(sections_[i].name, section)) ++i;
  return i;
}

IniFile::Section& IniFile::Obtain(std::string_view section) {
  const size_t i = IndexOf(section);
  if (i < sections_.size()) return sections_[i];
  return sections_.emplace_back(Section{std::string(section), {}});
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
  if (const size_t i = IndexOf(section); i < sections_.size()) {
    for (const std::string& line : sections_[i].lines) {
      if (IniLineHasName(line, key)) return std::string(IniLineValue(line));
    }
  }
  return std::string(default_value);
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::vector<std::string>& lines = Obtain(section).lines;
  std::string line = std::string(key) + "=" + std::string(value);
  for (std::string& existing : lines) {
    if (IniLineHasName(existing, key)) {
      existing = std::move(line);
      return;
    }
  }
  lines.push_back(std::move(line));
}

bool IniFile::SectionExists(std::string_view section) const {
  return IndexOf(section) < sections_.size();
}

std::vector<std::string> IniFile::ReadSection(std::string_view section) const {
  const size_t i = IndexOf(section);
  return i < sections_.size() ? sections_[i].lines : std::vector<std::string>();
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> names;
  names.reserve(sections_.size());
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

}  // namespace sarnol
