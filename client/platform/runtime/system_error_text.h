// The Russian texts of the common failures of the system and of the network, for what the user
// reads. The system's or the library's own text goes after them in the boot log only (the
// exception's log detail, exceptions.h). Pure computation; any thread.
#pragma once

#include <string>

namespace sarnol {

enum class SystemFailure {
  kOther,
  kFileNotFound,
  kAccessDenied,
  kDiskFull,
  kConnectionRefused,
  kConnectionReset,
  kTimedOut,
  kHostNotFound,
};

// The kind of failure an errno value stands for; kOther for the rest.
SystemFailure ClassifyErrno(int error_number);

// The user's text of a failure: "Файл или папка не найдены", "Доступ запрещён", "Недостаточно
// места на диске", "Сервер отказал в соединении", "Соединение с сервером прервано", "Сервер не
// ответил вовремя", "Сервер не найден"; empty for kOther.
std::string SystemFailureText(SystemFailure failure);

}  // namespace sarnol
