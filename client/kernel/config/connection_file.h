// The connection file as one merged list of name=value lines: COMMON, SERVER and the section of the
// selected server mode, sorted without regard to case with case-insensitive duplicates dropped.
// GetClientIniParam builds the process-wide list from IniFileName on first use (user-interface
// thread only) and keeps it until the program ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sarnol {

class ConnectionFile {
 public:
  // Merges a connection file's bytes as stored (byte-order mark honoured, otherwise UTF-8 when
  // valid, else Windows-1251). A file without sections contributes every line unchanged.
  static ConnectionFile FromBytes(std::string_view bytes);
  // Reads and merges a file; raises FileOpenError when it cannot be read.
  static ConnectionFile FromFile(std::string_view file_name);

  // The value of the first line (in list order) whose name equals name ignoring case, or empty.
  std::string Value(std::string_view name) const;
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  // Inserts the line in sorted place unless an equal line (ignoring case) is present.
  void Add(std::string line);
  // Replaces the first line named name, or adds one.
  void SetValue(std::string_view name, std::string_view value);
  size_t IndexOfName(std::string_view name) const;

  std::vector<std::string> lines_;
};

// The connection file's value of name (see ConnectionFile::Value). The first call builds the list
// from the file IniFileName (an empty name gives an empty list); a file that cannot be read raises
// FileOpenError, and the next call tries again.
std::string GetClientIniParam(std::string_view name);

// Drops the process-wide list so that the next lookup reads the file again (for tests).
void ResetClientIniParams();

}  // namespace sarnol
