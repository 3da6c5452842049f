#include "server/base/request_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/kernel/codecs/digests.h"
#include "client/platform/os/file_system.h"
#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/exceptions.h"

namespace sarnol {

RequestLog::RequestLog(const std::string& file_name) : file_name_(file_name) {
  if (file_name.empty()) return;
  file_.reset(::open(file_name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!file_) {
    throw FileOpenError("Cannot open file \"" + file_name + "\". " + fs::SysErrorMessage(errno));
  }
  fd_ = file_.get();
}

void RequestLog::Write(const std::string& text) {
  std::string line = DateTimeToIsoText(Now()) + " " + text;
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  line += '\n';
  // O_APPEND writes of one line land whole; a short write is not retried (the log is advisory).
  [[maybe_unused]] const ssize_t written = ::write(fd_, line.data(), line.size());
}

bool RequestLog::Reopen() {
  if (file_name_.empty()) return true;
  const UniqueFd fresh(::open(file_name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fresh) {
    Write("cannot reopen the log file " + file_name_ + ": " + fs::SysErrorMessage(errno));
    return false;
  }
  // The descriptor's number stays: a line written meanwhile goes whole to the old file or the new.
  if (::dup3(fresh.get(), fd_, O_CLOEXEC) < 0) {
    Write("cannot reopen the log file " + file_name_ + ": " + fs::SysErrorMessage(errno));
    return false;
  }
  return true;
}

}  // namespace sarnol
