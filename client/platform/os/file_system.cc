// What both implementations of the file system share: the test hook, the user's texts of system
// errors and the errors raised from them, and the names derived from others.
#include "client/platform/os/file_system.h"

#include <cerrno>
#include <string>
#include <utility>

#include "client/platform/os/file_system_fault.h"
#include "client/platform/runtime/exceptions.h"
#include "client/platform/runtime/hresult.h"
#include "client/platform/runtime/system_error_text.h"
#include "client/platform/runtime/windows_path.h"

namespace sarnol::fs {
namespace {

FaultHook& Hook() {
  static FaultHook hook;
  return hook;
}

}  // namespace

bool Injected(FsOperation operation, std::string_view path, std::string_view to) {
  const FaultHook& hook = Hook();
  if (!hook) return false;
  const int error = hook(FsCall{operation, path, to});
  if (error == 0) return false;
  errno = error;
  return true;
}

std::string ExecutableFolder() {
  return ParentFolder(ExecutablePath());
}

std::string UserSysErrorMessage(int error) {
  std::string text = SystemFailureText(ClassifyErrno(error));
  return text.empty() ? SysErrorMessage(error) : text;
}

void SetSysErrorDetail(Exception& exception, int error) {
  if (ClassifyErrno(error) != SystemFailure::kOther) exception.SetLogDetail(SysErrorMessage(error));
}

void RaiseLastOSError(std::string_view context) {
  const int error = errno;
  std::string message = UserSysErrorMessage(error);
  if (!context.empty()) message = std::string(context) + ". " + message;
  OleSysError raised(std::move(message), HResultFromErrno(error));
  SetSysErrorDetail(raised, error);
  throw raised;
}

std::string DisplayPath(std::string_view path) {
  return NativePath(path);
}

void SetFaultHook(FaultHook hook) {
  Hook() = std::move(hook);
}

}  // namespace sarnol::fs
