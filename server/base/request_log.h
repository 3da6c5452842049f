// The server's request log: one line per request, each written whole with one system call, so
// lines of requests served at once never interleave. Reopen takes a fresh file under the same name
// (after logrotate has moved the old one away) without losing or splitting a line. Safe to use from
// many threads at once.
#pragma once

#include <string>

#include "client/platform/os/unique_fd.h"

namespace sarnol {

class RequestLog {
 public:
  // Appends to the file (a POSIX path, created when missing), or writes to standard error when the
  // name is empty. Raises FileOpenError when the file cannot be opened.
  explicit RequestLog(const std::string& file_name);

  // Writes the local date and time ("YYYY-MM-DDTHH:MM:SS.ZZZ"), a blank, the text and a line
  // feed; line breaks inside the text become blanks. Write failures are ignored.
  void Write(const std::string& text);

  // Opens the file's name again and writes on to the file found there from now on; false (with a
  // line in the log still in use saying why) when it cannot be opened. Nothing to do for standard
  // error.
  bool Reopen();

 private:
  std::string file_name_;
  UniqueFd file_;
  int fd_ = 2;
};

}  // namespace sarnol
