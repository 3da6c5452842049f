// What both forms of the "WINHTTP" back end share (the system's WinHTTP on Windows, cpp-httplib
// elsewhere): the COM errors with WinHTTP's codes, the check of a request's URL and method, and the
// errors SameError takes as the same.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "client/kernel/transports/http/http_lib.h"
#include "client/platform/runtime/system_error_text.h"

namespace sarnol::http_detail {

// Put between a failed send's text and its code: "\rError code: <code in signed decimal>".
inline constexpr const char* kSendErrorSuffix = "\rError code: ";

[[noreturn]] void RaiseComError(std::string message, HRESULT code);
// The COM error of a failure the user has a text for: that text as the message, the back end's
// own text (with kSendErrorSuffix and the code) as the log detail; a NoReplyError when the server
// refused or dropped the connection before a byte of its reply arrived.
[[noreturn]] void RaiseConnectionError(SystemFailure failure, const std::string& detail,
                                       HRESULT code, bool no_reply);
[[noreturn]] void RaiseTimeout(const std::string& text);
[[noreturn]] void RaiseInvalidParameter();

// The URL of a request, with any method that is a token; raises WinHTTP's errors of a bad URL.
HttpUrl RequestUrl(const TfxHttpRequestParams& AParams);

// SameError: a time-out by its code, and a refused connection and one the server dropped both as
// no connection.
bool IsSameWinHttpError(const std::exception& E, std::int32_t AErrCode);

}  // namespace sarnol::http_detail
