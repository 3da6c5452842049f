// ENError, the system's error: a code, a short and an alternative message, extra parameters and,
// for errors the server declares ignorable, the ignore parameters. It reads and writes the server
// error document (root with attribute "code"; MESSAGE, ALTERMSG, PARAMS as CDATA; IGNORE_PARAMS).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/base/variant.h"
#include "client/platform/runtime/exceptions.h"

namespace sarnol {

// One ignore parameter of an ignorable server error.
struct TIgnoreParams {
  std::string Code;
  std::string Param;
  friend bool operator==(const TIgnoreParams&, const TIgnoreParams&) = default;
};

class ENError : public OleSysError {
 public:
  // The message may carry "<ALTERMSG>" and "<EXINFO>" markers that split it into Msg, AlterMsg
  // and Params; the base message keeps them. Base error code -code.
  static ENError Create(const std::string& msg, std::int32_t code);
  // Msg and AlterMsg as given, Code -1, base error code 1.
  static ENError CreateAlter(const std::string& msg, const std::string& alter_msg);
  // The base message is a new ERROR document holding msg and alter_msg (no code attribute).
  static ENError CreateWithDescription(const std::string& msg, const std::string& alter_msg,
                                       std::int32_t code);
  // As Create(msg, -1) with base error code 1; AlterMsg is the message of the inner error, which
  // the new error shares.
  static ENError CreateNested(const std::string& msg, std::exception_ptr inner);
  // The formatted text as base message and Msg; Code 0, base error code 0.
  static ENError CreateFmt(std::string_view format, const std::vector<Variant>& args);
  // As CreateFmt with base error code 1.
  static ENError CreateResFmt(std::string_view format, const std::vector<Variant>& args);
  // Reads a server error document; a text that is no XML becomes "Произошла серверная ошибка " CR
  // text, with the code taken from characters 5-8 ("QEL-0042 ..."). Raises ConvertError for an
  // IGNORE_PARAMS entry without CODE or PARAM.
  static ENError CreateFromServerResult(const std::string& text);

  std::int32_t Code() const noexcept { return FCode; }
  bool Ignorable() const noexcept { return FIgnorable; }
  const std::vector<TIgnoreParams>& IgnoreParams() const noexcept { return FIgnoreParams; }
  const std::string& Msg() const noexcept { return FMsg; }
  const std::string& AlterMsg() const noexcept { return FAlterMsg; }
  const std::string& Params() const noexcept { return FParams; }
  void SetParams(std::string params) { FParams = std::move(params); }
  // The connection to the application server is lost: Code is E_ABORT.
  bool IsServerConnectionInvalid() const noexcept;
  // The error this one wraps (CreateNested), or null.
  const std::exception_ptr& InnerError() const noexcept { return inner_; }

  std::string ClassName() const override { return "ENError"; }

  // Appends "<class name>: <base message>" to the boot log, and " (<detail>)" when the error
  // carries the system's own text (LogDetail).
  void WriteToBootLog() const;

 private:
  ENError(std::string base_message, HRESULT base_code);
  // Splits the marker form of a message into Msg, AlterMsg and Params.
  void SplitMarkers(const std::string& msg);

  std::int32_t FCode = -1;
  std::string FParams;
  std::vector<TIgnoreParams> FIgnoreParams;
  bool FIgnorable = false;
  std::string FMsg;
  std::string FAlterMsg;
  std::exception_ptr inner_;
};

// The Msg of an ENError, the message of any other error.
std::string GetErrorText(const std::exception& error);

// What the user reads of an error, never a class name nor XML: the texts of GetErrorText (and
// the AlterMsg of an ENError as the details), or, when that text is a server error document, its
// MESSAGE and ALTERMSG.
struct UserErrorTexts {
  std::string message;
  std::string details;
};
UserErrorTexts UserErrorTextsOf(const std::exception& error);
// The message alone of UserErrorTextsOf.
std::string UserErrorText(const std::exception& error);
// The boot log's text of an error: "<class name>: <message>", then " (<detail>)" when it carries
// the system's own text; "Exception: <what>" for an error that is not the system's own.
std::string LogErrorText(const std::exception& error);
// LogErrorText on one line, as a boot-log event: each run of line breaks becomes one blank.
std::string LogErrorLine(const std::exception& error);
// The " (<detail>)" of LogErrorText, empty when the error carries no detail.
std::string LogDetailSuffix(const std::exception& error);

// The convention for local failures: ENError::Create(msg, -1), written to the boot log, raised.
[[noreturn]] void RaiseLogged(const std::string& msg);
// Writes the error to the boot log and raises it.
[[noreturn]] void RaiseLogged(const ENError& error);

}  // namespace sarnol
