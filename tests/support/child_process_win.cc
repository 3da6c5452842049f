// A helper program of the tests as a child process on Windows: CreateProcess with pipes for its
// standard input and output, a reading thread of the pipe bounded by a wait on it.
#include <string>
#include <vector>

#include "client/platform/os/wide_text.h"
#include "tests/support/child_process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX 1
#endif
#include <windows.h>

namespace sarnol::testing {
namespace {

HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}
std::intptr_t FromHandle(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}
// Resetting to -1 makes a second call do nothing, so the destructor may call CloseInput again
// after Finish.
void CloseIfOpen(std::intptr_t& handle) {
  if (handle != -1) ::CloseHandle(AsHandle(handle));
  handle = -1;
}

// One argument quoted by the rules the C runtime reads a command line with.
std::wstring Quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  // Backslashes are held back until the next character is known, since they are special only
  // before a quote: one before a quote becomes three and the quote, one before a letter stays one.
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // A trailing run is doubled, or its last backslash would escape the closing quote.
  out.append(2 * backslashes, L'\\');
  return out + L"\"";
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  const bool given = program.find_first_of("/\\") != std::string::npos;
  const std::wstring path = platform::WideFromUtf8(
      given ? program : std::string(CU_BINARY_DIR) + "/tests/" + program + ".exe");
  // The child takes its argv[0] from the command line, so the path is repeated there.
  std::wstring command = Quoted(path);
  for (const std::string& a : arguments) command += L" " + Quoted(platform::WideFromUtf8(a));
  // Both ends start inheritable. A child holding its own copy of in_write would never see its
  // input end when CloseInput runs.
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, &inherited, 0)) return;
  if (!::CreatePipe(&out_read, &out_write, &inherited, 0)) {
    ::CloseHandle(in_read);
    ::CloseHandle(in_write);
    return;
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, hence the mutable buffer; inheritance must be
  // TRUE for the standard handles to reach the child.
  if (::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info)) {
    ::CloseHandle(info.hThread);
    process_ = FromHandle(info.hProcess);
    pid_ = static_cast<int>(info.dwProcessId);
  }
  ::CloseHandle(in_read);
  ::CloseHandle(out_write);
  // The child's ends are closed here first, or ReadLine would never see the pipe break. After a
  // failed start these two are still kept, for the destructor to close.
  input_ = FromHandle(in_write);
  output_ = FromHandle(out_read);
}

ChildProcess::~ChildProcess() {
  CloseInput();
  CloseIfOpen(output_);
  // Only Finish sets reaped_, so a child it did not see end is terminated here.
  if (process_ != -1 && !reaped_) {
    ::TerminateProcess(AsHandle(process_), 1);
    ::WaitForSingleObject(AsHandle(process_), 10000);
  }
  CloseIfOpen(process_);
}

std::string ChildProcess::ReadLine() {
  std::string line;
  if (output_ == -1) return line;
  // An anonymous pipe cannot be waited on: peek in slices, 10 seconds of silence at most.
  const ULONGLONG until = ::GetTickCount64() + 10000;
  for (;;) {
    DWORD available = 0;
    // The peek fails once the child's end is closed and the pipe is drained, which returns any
    // last line without a line end.
    if (!::PeekNamedPipe(AsHandle(output_), nullptr, 0, nullptr, &available, nullptr)) return line;
    if (available == 0) {
      if (::GetTickCount64() > until) return line;
      ::Sleep(10);
      continue;
    }
    char c;
    DWORD read = 0;
    if (!::ReadFile(AsHandle(output_), &c, 1, &read, nullptr) || read != 1 || c == '\n') {
      return line;
    }
    // Text-mode output ends lines with "\r\n"; "ok\r\n" is returned as "ok".
    if (c != '\r') line += c;
  }
}

void ChildProcess::CloseInput() {
  CloseIfOpen(input_);
}

bool ChildProcess::HasEnded() {
  // A zero timeout only polls, and an ended process stays signalled, so repeated calls agree.
  return process_ != -1 && ::WaitForSingleObject(AsHandle(process_), 0) == WAIT_OBJECT_0;
}

int ChildProcess::Finish() {
  CloseInput();
  if (process_ == -1) return -1;
  DWORD code = 0;
  // The exit code is asked for only after the wait succeeds, because a running process would
  // report STILL_ACTIVE. After 30 seconds without an end reaped_ stays false, leaving the kill to
  // the destructor.
  const bool ended = ::WaitForSingleObject(AsHandle(process_), 30000) == WAIT_OBJECT_0 &&
                     ::GetExitCodeProcess(AsHandle(process_), &code);
  reaped_ = ended;
  return ended ? static_cast<int>(code) : -1;
}

}  // namespace sarnol::testing
