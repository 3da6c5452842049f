// An INI document held in memory: sections of lines, section and key names compared without regard
// to letter case, values kept as written apart from the blanks around '='. Loading never fails on
// content: lines it cannot use are kept or skipped and listed with their line numbers in Issues().
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sarnol {

// Something in the text that is not a well-formed INI line, with its 1-based line number.
struct IniIssue {
  enum class Kind {
    kOutsideSection,    // a line before the first section header: skipped
    kUnclosedSection,   // a line opening with '[' that does not close with ']': kept as a line
    kEmptySectionName,  // "[]": kept as a section with an empty name
    kMissingEquals,     // a line of a section without '=': kept, but no key reads it
  };
  int line = 0;
  Kind kind = Kind::kOutsideSection;
  std::string description;
};

class IniFile {
 public:
  IniFile() = default;

  // Parses text (already decoded to UTF-8). Lines end at CR LF, LF or CR; lines whose first
  // non-blank character is ';' are comments; a line of the form [name] opens a section, and a
  // section named twice continues the first one.
  static IniFile FromText(std::string_view text);
  // Decodes a file's bytes (a byte-order mark is honoured; otherwise UTF-8 when valid, else
  // Windows-1251) and parses them.
  static IniFile FromBytes(std::string_view bytes);
  // The file's content, or an empty document when the file does not exist. A file that exists but
  // cannot be read raises FileOpenError.
  static IniFile FromFile(std::string_view file_name);

  // The value after '=' of the first line of the section whose name equals key, or default_value.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  // Sets the value of the first line named key, or appends "key=value" (creating the section).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);

  bool SectionExists(std::string_view section) const;
  // The section's lines in file order: "name=value" lines and lines without '='.
  std::vector<std::string> ReadSection(std::string_view section) const;
  // Section names as first written, in file order.
  std::vector<std::string> Sections() const;
  bool HasSections() const { return !sections_.empty(); }

  const std::vector<IniIssue>& Issues() const { return issues_; }
  // The file it was read from (FromFile), or empty.
  const std::string& FileName() const { return file_name_; }

 private:
  struct Section {
    std::string name;
    std::vector<std::string> lines;
  };
  // Index of the section in sections_, or sections_.size() when there is none.
  size_t IndexOf(std::string_view section) const;
  Section& Obtain(std::string_view section);

  std::vector<Section> sections_;
  std::vector<IniIssue> issues_;
  std::string file_name_;
};

// True when the line has an '=' and the text before the first one equals name without regard to
// case.
bool IniLineHasName(std::string_view line, std::string_view name);
// The text after the first '=' of a line; empty when it has none.
std::string_view IniLineValue(std::string_view line);
// Splits text into lines at CR LF, LF or CR; a final line break does not start another line.
std::vector<std::string_view> SplitTextLines(std::string_view text);

}  // namespace sarnol
