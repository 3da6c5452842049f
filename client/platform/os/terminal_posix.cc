#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "client/platform/os/terminal.h"

namespace sarnol::platform {

static_assert(kStandardInput == STDIN_FILENO);
static_assert(kStandardError == STDERR_FILENO);

NativeHandle StandardInputHandle() {
  return kStandardInput;
}

bool IsTerminal(int fd) {
  return ::isatty(fd) == 1;
}

SecretPrompt ReadSecretFromTerminal(const std::string& prompt, std::size_t max_length,
                                    std::string& secret) {
  secret.clear();
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SecretPrompt::kNoTerminal;
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return SecretPrompt::kNoTerminal;
  }
  struct termios quiet = saved;
  // No echo, and Ctrl+C arrives as a character rather than a signal, so the settings are always
  // restored; characters come one by one, so that it is seen at once (erasing is done here).
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ISIG | ICANON);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  // Quiet before the prompt shows, so that nothing typed after it is echoed or flushed away.
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  [[maybe_unused]] ssize_t written = ::write(fd, prompt.data(), prompt.size());
  SecretPrompt outcome = SecretPrompt::kInterrupted;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\x03' || c == '\x04') break;
    if (c == '\n' || c == '\r') {
      outcome = secret.size() > max_length ? SecretPrompt::kTooLong : SecretPrompt::kRead;
      break;
    }
    if (c == '\x7f' || c == '\b') {
      if (!secret.empty()) secret.pop_back();
      continue;
    }
    // The rest of a line too long is read (and dropped) so that it does not reach the shell.
    if (secret.size() <= max_length) secret.push_back(c);
  }
  ::tcsetattr(fd, TCSANOW, &saved);
  written = ::write(fd, "\n", 1);
  ::close(fd);
  if (outcome != SecretPrompt::kRead) {
    secret.assign(secret.size(), '\0');
    secret.clear();
  }
  return outcome;
}

}  // namespace sarnol::platform
