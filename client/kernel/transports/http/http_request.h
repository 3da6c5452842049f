// The HTTP request layer: form parameters and their encoding, the request object over an
// exchangeable back end, and the user's system proxy. The layer opens nothing itself and raises no
// error of its own: every failure comes from the back end and passes through unchanged.
#pragma once

#include <cstdint>
#include <exception>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/base/variant.h"
#include "client/kernel/session/serv_intf.h"
#include "client/platform/runtime/com_base.h"
#include "client/platform/runtime/date_time.h"

namespace sarnol {

// The code that names "the server cannot be reached" to SameError.
inline constexpr std::int32_t kHttpErrorNoConnection = 901;
// The code that names "the server stopped answering within the time limit" to SameError.
inline constexpr std::int32_t kHttpErrorTimeout = 902;

// The longest wait for a connection to the server (or the proxy) to open, on every request; a
// request with a shorter time limit waits no longer than that.
inline constexpr std::int32_t kConnectTimeoutSec = 30;
constexpr std::int32_t ConnectTimeoutSec(std::int32_t idle_timeout_sec) {
  return idle_timeout_sec > 0 && idle_timeout_sec < kConnectTimeoutSec ? idle_timeout_sec
                                                                       : kConnectTimeoutSec;
}
// A request with a limit on the seconds without a byte must also end within this many times that
// limit in all: a peer that sends a byte now and then cannot hold it for ever.
inline constexpr std::int32_t kWholeRequestFactor = 5;

// The content types of a form request and of a data request.
inline constexpr char kFormContentType[] = "application/x-www-form-urlencoded;charset=utf-8";
inline constexpr char kDataContentType[] = "application/octet-stream";

// Percent-encodes the ASCII blank and punctuation (0x20-0x2F, 0x3A-0x3F, 0x5B-0x60, 0x7B-0x7E)
// as "%XX" with upper-case digits; letters, digits, control characters and every non-ASCII
// character stay as they are. The text ends at its first NUL.
std::string HttpEncode(std::string_view text);

struct TfxHttpParam {
  std::string Name;
  Variant Value;
};

// An ordered list of form parameters whose names are unique regardless of letter case.
class TfxHttpParams {
 public:
  void Clear();
  // Replaces the value of a parameter of that name in place, or appends a new one.
  void AddParam(std::string_view name, const Variant& value);
  // The position of the first parameter of that name regardless of letter case, or -1.
  int IndexOfParam(std::string_view name) const;
  // name=value pairs joined by "&": a Null value gives the name alone, a date-time its
  // DateTimeToHttpText, anything else HttpEncode of its text.
  std::string GetURLStr() const;

  int Count() const { return FCount; }
  const TfxHttpParam& operator[](int index) const { return FParams.at(index); }

 private:
  std::vector<TfxHttpParam> FParams;  // its size is the capacity
  int FCount = 0;
};

// Name=value lines of extra request headers.
using HttpHeaderLines = std::vector<std::string>;

// Everything one request needs. Bodies are bytes held in a std::string.
struct TfxHttpRequestParams {
  std::string Method;
  std::string URL;
  std::string URLData;
  std::string ContentType;
  std::string Cookies;
  const HttpHeaderLines* CustomHeaders = nullptr;  // not owned
  std::string ProxyServer;
  std::string ProxyPort;
  bool ProxyAutoAuth = false;
  std::string ProxyUserName;
  std::string ProxyPassword;
  // Seconds without a byte after which the request fails with the back end's time-out error (the
  // whole request may take kWholeRequestFactor times as long), and the most bytes the reply body
  // may take before it fails with ReplyTooLargeError; 0: no limit.
  std::int32_t IdleTimeoutSec = 0;
  std::uint64_t MaxReplySize = 0;

  // Clears every field, then sets the method and the URL.
  void Init(std::string_view AMethod, std::string_view AURL);
};

// One reply; the body stream is owned by the response.
class IfxHttpResponse : public IUnknown {
 public:
  // {3F0C8B61-5D2E-4A97-B1C4-7E60A2D95F13}
  static constexpr GUID kIID = {
      0x3F0C8B61, 0x5D2E, 0x4A97, {0xB1, 0xC4, 0x7E, 0x60, 0xA2, 0xD9, 0x5F, 0x13}};

  virtual std::istream& GetDocument() = 0;
  virtual Variant GetReserved() = 0;  // Null in every back end
  virtual std::string GetCookies() = 0;
  virtual std::int32_t GetStatusCode() = 0;
  virtual std::string GetStatusText() = 0;

 protected:
  ~IfxHttpResponse() = default;
};

// A back end. DoRequest returns the response or raises; it may be called from several threads.
class IfxHttpLib : public IUnknown {
 public:
  // {A4D27E90-16B3-4C5F-8E0A-93F1C6B2D874}
  static constexpr GUID kIID = {
      0xA4D27E90, 0x16B3, 0x4C5F, {0x8E, 0x0A, 0x93, 0xF1, 0xC6, 0xB2, 0xD8, 0x74}};

  virtual ComPtr<IfxHttpResponse> DoRequest(const TfxHttpRequestParams& AParams) = 0;
  // Whether E is this back end's error for the condition AErrCode names (kHttpErrorNoConnection).
  virtual bool SameError(const std::exception& E, std::int32_t AErrCode) = 0;

 protected:
  ~IfxHttpLib() = default;
};

// The request object: settings kept between requests, and the request operations. The Boolean
// results tell whether the status was 200. Not for concurrent use of one object, except
// PostWith while the settings stay as they are.
class IfxHttpRequest : public IUnknown {
 public:
  // {5E9B1D27-C840-4F6A-A3D5-0B7E28F4C961}
  static constexpr GUID kIID = {
      0x5E9B1D27, 0xC840, 0x4F6A, {0xA3, 0xD5, 0x0B, 0x7E, 0x28, 0xF4, 0xC9, 0x61}};

  virtual std::string GetProxyServer() = 0;
  virtual void SetProxyServer(const std::string& Value) = 0;
  virtual std::string GetProxyPort() = 0;
  virtual void SetProxyPort(const std::string& Value) = 0;
  virtual bool GetProxyAutoAuth() = 0;
  virtual void SetProxyAutoAuth(bool Value) = 0;
  virtual std::string GetProxyUserName() = 0;
  virtual void SetProxyUserName(const std::string& Value) = 0;
  virtual std::string GetProxyPassword() = 0;
  virtual void SetProxyPassword(const std::string& Value) = 0;
  virtual std::string GetContentType() = 0;
  virtual void SetContentType(const std::string& Value) = 0;
  // The object's own header lines; callers edit them in place.
  virtual HttpHeaderLines& GetCustomHeaders() = 0;

  virtual bool Get(const std::string& AURL, const std::string& ACookies,
                   ComPtr<IfxHttpResponse>& AResponse) = 0;
  virtual bool GetText(const std::string& AURL, const std::string& ACookies,
                       std::string& AText) = 0;
  virtual bool GetText(const std::string& AURL, std::string& AText) = 0;
  virtual bool GetFile(const std::string& AURL, const std::string& AFileName) = 0;
  virtual bool PostData(const std::string& AURL, const std::string& AData,
                        const std::string& ACookies, ComPtr<IfxHttpResponse>& AResponse) = 0;
  virtual bool PostForm(const std::string& AURL, const std::string& AText,
                        const std::string& ACookies, ComPtr<IfxHttpResponse>& AResponse) = 0;
  virtual bool PostFormText(const std::string& AURL, const std::string& AText, std::string& AResult,
                            std::string& ACookies) = 0;
  virtual bool PostFormText(const std::string& AURL, const std::string& AText,
                            std::string& AResult) = 0;
  // A POST of AData with the content type, header lines and limits given and the object's proxy,
  // leaving the object as it is: calls from several threads at once each go on a connection of
  // their own.
  virtual bool PostWith(const std::string& AURL, const std::string& AData,
                        const std::string& content_type, const HttpHeaderLines& headers,
                        const RequestLimits& limits, ComPtr<IfxHttpResponse>& AResponse) = 0;
  virtual bool SameError(const std::exception& E, std::int32_t AErrCode) = 0;
  // Takes the proxy server and port from the user's system proxy when there is one.
  virtual void UseSystemProxy() = 0;
  // The time and size limits of the requests that follow (none at first).
  virtual RequestLimits GetLimits() = 0;
  virtual void SetLimits(const RequestLimits& Value) = 0;

 protected:
  ~IfxHttpRequest() = default;
};

class TfxHttpRequest : public ComObject<IfxHttpRequest> {
 public:
  explicit TfxHttpRequest(ComPtr<IfxHttpLib> ALib);

  std::string GetProxyServer() override { return FProxyServer; }
  void SetProxyServer(const std::string& Value) override { FProxyServer = Value; }
  std::string GetProxyPort() override { return FProxyPort; }
  void SetProxyPort(const std::string& Value) override { FProxyPort = Value; }
  bool GetProxyAutoAuth() override { return FProxyAutoAuth; }
  void SetProxyAutoAuth(bool Value) override { FProxyAutoAuth = Value; }
  std::string GetProxyUserName() override { return FProxyUserName; }
  void SetProxyUserName(const std::string& Value) override { FProxyUserName = Value; }
  std::string GetProxyPassword() override { return FProxyPassword; }
  void SetProxyPassword(const std::string& Value) override { FProxyPassword = Value; }
  std::string GetContentType() override { return FContentType; }
  void SetContentType(const std::string& Value) override { FContentType = Value; }
  HttpHeaderLines& GetCustomHeaders() override { return FCustomHeaders; }

  bool Get(const std::string& AURL, const std::string& ACookies,
           ComPtr<IfxHttpResponse>& AResponse) override;
  bool GetText(const std::string& AURL, const std::string& ACookies, std::string& AText) override;
  bool GetText(const std::string& AURL, std::string& AText) override;
  bool GetFile(const std::string& AURL, const std::string& AFileName) override;
  bool PostData(const std::string& AURL, const std::string& AData, const std::string& ACookies,
                ComPtr<IfxHttpResponse>& AResponse) override;
  bool PostForm(const std::string& AURL, const std::string& AText, const std::string& ACookies,
                ComPtr<IfxHttpResponse>& AResponse) override;
  bool PostFormText(const std::string& AURL, const std::string& AText, std::string& AResult,
                    std::string& ACookies) override;
  bool PostFormText(const std::string& AURL, const std::string& AText,
                    std::string& AResult) override;
  bool PostWith(const std::string& AURL, const std::string& AData, const std::string& content_type,
                const HttpHeaderLines& headers, const RequestLimits& limits,
                ComPtr<IfxHttpResponse>& AResponse) override;
  bool SameError(const std::exception& E, std::int32_t AErrCode) override;
  void UseSystemProxy() override;
  RequestLimits GetLimits() override { return limits_; }
  void SetLimits(const RequestLimits& Value) override { limits_ = Value; }

 private:
  // Completes the record with the object's proxy, content type and header lines and sends it.
  ComPtr<IfxHttpResponse> Execute(TfxHttpRequestParams AParams);
  // Completes the record with the object's proxy alone and sends it.
  ComPtr<IfxHttpResponse> SendThroughProxy(TfxHttpRequestParams AParams) const;
  // A request of the record's kind; true when the status is 200.
  bool Send(std::string_view AMethod, const std::string& AURL, const std::string& AData,
            const std::string& ACookies, std::string_view content_type,
            ComPtr<IfxHttpResponse>& AResponse);

  ComPtr<IfxHttpLib> FLib;
  std::string FProxyServer;
  std::string FProxyPort;
  bool FProxyAutoAuth = false;
  std::string FProxyUserName;
  std::string FProxyPassword;
  std::string FContentType;
  HttpHeaderLines FCustomHeaders;
  RequestLimits limits_;
};

ComPtr<IfxHttpRequest> CreateHttpRequest(ComPtr<IfxHttpLib> ALib);

// The whole stream from position 0 as bytes.
std::string ReadStreamBytes(std::istream& stream);
// The whole stream from position 0 as text: a UTF-8, UTF-16LE or UTF-16BE byte-order mark is
// honoured and dropped; without one the bytes are UTF-8 when valid and Windows-1251 otherwise.
std::string StreamToText(std::istream& stream);
// Creates or replaces the file (a Windows-form path) with the whole stream from position 0.
// Raises FileOpenError when the file cannot be created and InOutError when writing it fails.
void SaveStreamToFile(std::istream& stream, const std::string& AFileName);

// The server and port of the current user's Internet Settings "ProxyServer" value, split at the
// first ":" and trimmed. False when the key or value is missing, unreadable, or names no server;
// never raises.
bool GetSystemProxy(std::string& Server, std::string& Port);

}  // namespace sarnol
