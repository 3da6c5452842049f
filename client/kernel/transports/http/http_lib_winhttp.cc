#include "client/kernel/transports/http/http_lib_winhttp.h"

#include <optional>
#include <utility>

#include "client/kernel/session/serv_intf.h"
#include "client/kernel/transports/http/http_request.h"

namespace sarnol::http_detail {

void RaiseComError(std::string message, HRESULT code) {
  throw OleSysError(std::move(message), code);
}

void RaiseConnectionError(SystemFailure failure, const std::string& detail, HRESULT code,
                          bool no_reply) {
  OleSysError error(SystemFailureText(failure), code);
  error.SetLogDetail(detail + kSendErrorSuffix + std::to_string(code));
  if (no_reply) throw NoReplyError<OleSysError>(std::move(error));
  throw error;
}

void RaiseTimeout(const std::string& text) {
  RaiseConnectionError(SystemFailure::kTimedOut, "The operation timed out: " + text,
                       HRESULT_WINHTTP_TIMEOUT, false);
}

void RaiseInvalidParameter() {
  RaiseComError("The parameter is incorrect", E_INVALIDARG);
}

HttpUrl RequestUrl(const TfxHttpRequestParams& AParams) {
  bool unknown_scheme = false;
  std::optional<HttpUrl> url = ParseHttpUrl(AParams.URL, &unknown_scheme);
  if (!url) {
    if (unknown_scheme) {
      RaiseComError("The URL does not use a recognized protocol",
                    HRESULT_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    RaiseComError("The URL is invalid", HRESULT_WINHTTP_INVALID_URL);
  }
  if (!IsMethodToken(AParams.Method)) RaiseInvalidParameter();
  return std::move(*url);
}

bool IsSameWinHttpError(const std::exception& E, std::int32_t AErrCode) {
  const auto* com_error = dynamic_cast<const OleSysError*>(&E);
  if (!com_error) return false;
  if (AErrCode == kHttpErrorTimeout) return com_error->ErrorCode() == HRESULT_WINHTTP_TIMEOUT;
  return AErrCode == kHttpErrorNoConnection &&
         (com_error->ErrorCode() == HRESULT_WINHTTP_CANNOT_CONNECT ||
          com_error->ErrorCode() == HRESULT_WINHTTP_CONNECTION_ERROR);
}

}  // namespace sarnol::http_detail
