// The general exception types of the runtime. Every failure of the system is an exception derived
// from Exception; ClassName() names the type in boot-log lines ("ENError: ...").
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace sarnol {

using HRESULT = std::int32_t;

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }
  virtual std::string ClassName() const { return "Exception"; }
  // The system's or a library's own text of the failure (English, technical), kept for the boot
  // log only: the message is what the user reads.
  const std::string& LogDetail() const noexcept { return log_detail_; }
  void SetLogDetail(std::string detail) { log_detail_ = std::move(detail); }

 private:
  std::string message_;
  std::string log_detail_;
};

// A text that is not a number, date or time where one is required.
class ConvertError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EConvertError"; }
};

// A file that cannot be opened (missing, locked, no access).
class FileOpenError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EFOpenError"; }
};

// A failed read or write on an open file.
class InOutError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EInOutError"; }
};

// A registry value of the wrong form, or a registry store that cannot be read or written.
class RegistryException : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "ERegistryException"; }
};

// An operation that the user cancelled; callers treat it like any other failure of the operation.
class SilentAbort : public Exception {
 public:
  SilentAbort() : Exception("Operation aborted") {}
  std::string ClassName() const override { return "EAbort"; }
};

// A broken assumption of the program (not of its input): the message names the source unit, as
// "<message> (<unit>)" or "<message> (<unit>, line <n>)".
class AssertionFailure : public Exception {
 public:
  AssertionFailure(const std::string& message, const std::string& unit, int line = 0)
      : Exception(message + " (" + unit + (line > 0 ? ", line " + std::to_string(line) : "") +
                  ")") {}
  std::string ClassName() const override { return "EAssertionFailed"; }
};

// A node or object used as a kind it is not (an XML text node where an element must stand).
class IntfCastError : public Exception {
 public:
  IntfCastError() : Exception("Interface not supported") {}
  std::string ClassName() const override { return "EIntfCastError"; }
};

// A failure of the operating system or a component, carrying its HRESULT.
class OleSysError : public Exception {
 public:
  OleSysError(std::string message, HRESULT error_code, int help_context = 0)
      : Exception(std::move(message)), error_code_(error_code), help_context_(help_context) {}
  HRESULT ErrorCode() const noexcept { return error_code_; }
  void SetErrorCode(HRESULT code) noexcept { error_code_ = code; }
  int HelpContext() const noexcept { return help_context_; }
  std::string ClassName() const override { return "EOleSysError"; }

 private:
  HRESULT error_code_;
  int help_context_;
};

}  // namespace sarnol
