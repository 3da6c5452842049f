#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <io.h>
#include <windows.h>

#include <string>

#include "client/platform/os/terminal.h"
#include "client/platform/os/wide_text.h"

namespace sarnol::platform {
namespace {

class ConsoleHandle {
 public:
  explicit ConsoleHandle(const wchar_t* name)
      : handle_(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr)) {}
  ConsoleHandle(const ConsoleHandle&) = delete;
  ConsoleHandle& operator=(const ConsoleHandle&) = delete;
  ~ConsoleHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

void Write(HANDLE output, std::wstring_view text) {
  DWORD written = 0;
  ::WriteConsoleW(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void Wipe(std::wstring& text) {
  text.assign(text.size(), L'\0');
  text.clear();
}

}  // namespace

NativeHandle StandardInputHandle() {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return kNoNativeHandle;
  return reinterpret_cast<NativeHandle>(handle);
}

// A console, not the null device or a file: the only kind of descriptor with a console mode.
bool IsTerminal(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

SecretPrompt ReadSecretFromTerminal(const std::string& prompt, std::size_t max_length,
                                    std::string& secret) {
  secret.clear();
  const ConsoleHandle input(L"CONIN$");
  const ConsoleHandle output(L"CONOUT$");
  DWORD saved = 0;
  if (input.get() == INVALID_HANDLE_VALUE || output.get() == INVALID_HANDLE_VALUE ||
      !::GetConsoleMode(input.get(), &saved)) {
    return SecretPrompt::kNoTerminal;
  }
  // No echo, characters one by one (erasing is done here), and Ctrl+C as a character rather than
  // a control event, so that the mode is always restored. Quiet before the prompt shows.
  ::SetConsoleMode(input.get(), saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT |
                                                            ENABLE_PROCESSED_INPUT));
  ::FlushConsoleInputBuffer(input.get());
  Write(output.get(), WideFromUtf8(prompt));
  SecretPrompt outcome = SecretPrompt::kInterrupted;
  std::wstring typed;
  for (;;) {
    wchar_t c = 0;
    DWORD got = 0;
    if (!::ReadConsoleW(input.get(), &c, 1, &got, nullptr) || got == 0) break;
    if (c == L'\x03' || c == L'\x04' || c == L'\x1a') break;
    if (c == L'\r' || c == L'\n') {
      outcome = SecretPrompt::kRead;
      break;
    }
    if (c == L'\b' || c == L'\x7f') {
      if (!typed.empty() && typed.back() >= 0xDC00 && typed.back() <= 0xDFFF) typed.pop_back();
      if (!typed.empty()) typed.pop_back();
      continue;
    }
    // Every character takes at least one byte: once more characters than max_length are there,
    // the rest of the line is read and dropped.
    if (typed.size() <= max_length) typed.push_back(c);
  }
  ::SetConsoleMode(input.get(), saved);
  Write(output.get(), L"\r\n");
  if (outcome == SecretPrompt::kRead) {
    secret = Utf8FromWide(typed);
    if (secret.size() > max_length) outcome = SecretPrompt::kTooLong;
  }
  Wipe(typed);
  if (outcome != SecretPrompt::kRead) {
    secret.assign(secret.size(), '\0');
    secret.clear();
  }
  return outcome;
}

}  // namespace sarnol::platform
