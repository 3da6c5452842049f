// TfxHTTPConnection, the HTTP transport of the server session: every call is one POST to the
// endpoint URL of the connection file's HTTP section, as a form request or, for a compressed task,
// as a data request; replies are unpacked and decoded as UTF-8. A server that cannot be reached
// raises ENError with the code E_ABORT (a NoReplyError when no byte of the reply arrived), the back
// end's log detail kept; every other failure passes through unchanged. Every call may come from
// any thread, with the limits its thread set (serv_intf.h); the settings are read-only after
// construction and the session number is set while no call runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "client/kernel/session/serv_intf.h"
#include "client/kernel/transports/http/http_request.h"

namespace sarnol {

class IniFile;

// The first line of the error raised when the application server cannot be reached.
inline constexpr char kNoServerConnectionMessage[] = "Нет соединения с сервером приложений.";

class TfxHTTPConnection : public ComObject<IServIntf> {
 public:
  // Reads the settings of section HTTP from AIniFile, or through GetClientIniParam when it is
  // null, and chooses the back end and the proxy from them.
  explicit TfxHTTPConnection(const IniFile* AIniFile);

  std::string GetConnectionMode() override { return "HTTP"; }
  void Connect(const std::string& /*AUserName*/, bool /*ACertificateLogin*/) override {}
  void Disconnect() override { FSessionID = 0; }
  void SetSessionID(std::int64_t session_id) override { FSessionID = session_id; }
  void PrepareClose() override {}
  void ProcessJob(const std::string& task, bool compress, std::string& reply) override;
  std::int32_t StartJob(const std::string& task) override;
  std::int16_t CancelJob(std::int32_t job_id) override;
  void GetJobStatus(std::int32_t job_id, Variant& status) override;
  void FetchJob(std::int32_t job_id, std::string& result) override;
  void GetMetadata(const std::string& provider_name, Variant& metadata) override;
  // The limits of the calling thread's calls that follow; until its thread sets them, a call's
  // reply is bounded by the default MaxReplySize and its waits are not limited.
  void SetRequestLimits(const RequestLimits& limits) override;

  // The request object with the proxy settings, and the endpoint (for the tests).
  const ComPtr<IfxHttpRequest>& Request() const { return FHTTP; }
  const std::string& URL() const { return FURL; }
  std::int64_t SessionID() const { return FSessionID; }

 private:
  void SetupProxy(const std::string& Enable, const std::string& Server, const std::string& Port,
                  const std::string& Authentication, const std::string& User,
                  const std::string& Password);
  // The reply bytes of a form request: method, sessionid and the parameters.
  std::string SendForm(const std::string& call, const TfxHttpParams& AParams);
  std::string SendFormText(const std::string& call, const TfxHttpParams& AParams);
  // The reply bytes of a data request: method and sessionid as headers, the bytes as the body.
  std::string SendData(const std::string& call, const std::string& AData);
  // Posts the body with the header lines and the calling thread's limits, and unpacks the reply.
  std::string Post(const std::string& body, const std::string& content_type,
                   const HttpHeaderLines& headers);
  // Raises the lost-connection ENError when E is the back end's "cannot connect" or its time-out;
  // otherwise returns and the caller lets E go on.
  void CheckNoConnection(const std::exception& E);

  ComPtr<IfxHttpRequest> FHTTP;
  std::string FURL;
  // The back end takes only URLs that name their scheme (WinHTTP); libcurl takes http:// for none.
  bool scheme_required_ = false;
  std::atomic<std::int64_t> FSessionID{0};
  PerThreadRequestLimits limits_;
};

// The transport for the session's "HTTP" mode.
ComPtr<IServIntf> CreateHTTPConnection(const IniFile* AIniFile);

}  // namespace sarnol
