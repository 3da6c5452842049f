#include "client/platform/runtime/system_error_text.h"

#include <cerrno>

namespace sarnol {

SystemFailure ClassifyErrno(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      return SystemFailure::kFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return SystemFailure::kAccessDenied;
    case ENOSPC:
#ifdef EDQUOT  // the C library of Windows has no quotas
    case EDQUOT:
#endif
      return SystemFailure::kDiskFull;
    case ECONNREFUSED:
      return SystemFailure::kConnectionRefused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return SystemFailure::kConnectionReset;
    case ETIMEDOUT:
      return SystemFailure::kTimedOut;
    default:
      return SystemFailure::kOther;
  }
}

std::string SystemFailureText(SystemFailure failure) {
  switch (failure) {
    case SystemFailure::kFileNotFound:
      return "Файл или папка не найдены";
    case SystemFailure::kAccessDenied:
      return "Доступ запрещён";
    case SystemFailure::kDiskFull:
      return "Недостаточно места на диске";
    case SystemFailure::kConnectionRefused:
      return "Сервер отказал в соединении";
    case SystemFailure::kConnectionReset:
      return "Соединение с сервером прервано";
    case SystemFailure::kTimedOut:
      return "Сервер не ответил вовремя";
    case SystemFailure::kHostNotFound:
      return "Сервер не найден";
    case SystemFailure::kOther:
      break;
  }
  return {};
}

}  // namespace sarnol
