#include "client/kernel/transports/http/http_connection.h"

#include <zlib.h>

#include <span>

#include "client/kernel/base/en_error.h"
#include "client/kernel/base/ini_file.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/compression.h"
#include "client/kernel/config/connection_file.h"
#include "client/kernel/session/n_server.h"
#include "client/kernel/transports/http/http_lib.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

constexpr char kSection[] = "HTTP";

// Reply bytes as UTF-8 text from the first byte; malformed sequences become U+FFFD.
std::string Utf8Text(std::string bytes) {
  // Valid text is returned as it is; only malformed bytes take the detour through UTF-16, where
  // the replacement characters arise.
  if (IsValidUtf8(bytes)) return bytes;
  return Utf16ToUtf8(Utf8ToUtf16(bytes));
}

// The whole body from its start. A reply's body is held in memory, so it is taken in one read
// when the stream tells its size.
std::string ReadBody(std::istream& stream) {
  // End-of-file or failure bits left by an earlier read would make further reads through the
  // stream fail.
  stream.clear();
  std::streambuf& buffer = *stream.rdbuf();
  const std::streamoff size = buffer.pubseekoff(0, std::ios::end, std::ios::in);
  // A buffer that cannot seek answers -1, and the body is then read without knowing its size.
  if (size < 0 || buffer.pubseekpos(0, std::ios::in) != 0) return ReadStreamBytes(stream);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (buffer.sgetn(bytes.data(), size) != size) return ReadStreamBytes(stream);
  return bytes;
}

// Refuses, in the user's words, an endpoint that no back end can send to: none at all, or one of
// another scheme than http and https (the back ends' own texts name neither the key nor the file).
void CheckEndpoint(const std::string& url, bool scheme_required) {
  if (url.empty()) {
    throw Exception(
        "Не задан адрес сервера приложений: в файле соединения пуст ключ URL раздела [HTTP].");
  }
  const std::string lower = AsciiLowerCase(url);
  const bool http = lower.starts_with("http://") || lower.starts_with("https://");
  if (!http && (scheme_required || lower.find("://") != std::string::npos)) {
    throw Exception("Адрес сервера приложений \"" + url +
                    "\" (ключ URL раздела [HTTP] файла соединения) не начинается с http:// или "
                    "https://.");
  }
}

TfxHttpParams OneParam(const char* name, const Variant& value) {
  TfxHttpParams params;
  params.AddParam(name, value);
  return params;
}

}  // namespace

TfxHTTPConnection::TfxHTTPConnection(const IniFile* AIniFile)
    : limits_(RequestLimits{0, static_cast<std::uint64_t>(kDefaultMaxReplySizeMB) << 20}) {
  const auto setting = [AIniFile](const char* key) {
    return AIniFile ? AIniFile->ReadString(kSection, key, "") : GetClientIniParam(key);
  };
  std::string lib = setting("HttpLib");
  lib = lib.empty() ? "INDY" : UpperCase(lib);
  scheme_required_ = lib == "WINHTTP";
  FHTTP = CreateHttpRequest(scheme_required_ ? CreateWinHttpLib() : CreateIndyHttpLib());
  FURL = setting("URL");
  const std::string port = setting("ProxyPort");
  const std::string authentication = setting("ProxyAuthentication");
  const std::string user = setting("ProxyUser");
  const std::string password = setting("ProxyPassword");
  const std::string server = setting("ProxyServer");
  const std::string enable = setting("ProxyEnable");
  SetupProxy(enable, server, port, authentication, user, password);
}

void TfxHTTPConnection::SetupProxy(const std::string& Enable, const std::string& Server,
                                   const std::string& Port, const std::string& Authentication,
                                   const std::string& User, const std::string& Password) {
  // An empty Enable means "use the proxy if a server is named". An explicit "FALSE" therefore
  // turns a named server off, while "TRUE" without a server takes the system proxy.
  const bool used = UpperCase(Enable) == "TRUE" || (Enable.empty() && !Server.empty());
  if (!used) return;
  if (Server.empty()) {
    FHTTP->UseSystemProxy();
  } else {
    FHTTP->SetProxyServer(Server);
    FHTTP->SetProxyPort(Port);
  }
  const std::string mode = UpperCase(Authentication);
  // User and password are passed on in manual mode only. Any other text, such as "NONE", leaves
  // the request object's authentication settings untouched.
  if (mode.empty() || mode == "AUTO") {
    FHTTP->SetProxyAutoAuth(true);
  } else if (mode == "TRUE" || mode == "MANUAL") {
    FHTTP->SetProxyAutoAuth(false);
    FHTTP->SetProxyUserName(User);
    FHTTP->SetProxyPassword(Password);
  }
}

void TfxHTTPConnection::SetRequestLimits(const RequestLimits& limits) {
  limits_.Set(limits);
}

void TfxHTTPConnection::CheckNoConnection(const std::exception& E) {
  if (!FHTTP->SameError(E, kHttpErrorNoConnection) && !FHTTP->SameError(E, kHttpErrorTimeout)) {
    return;
  }
  const auto* error = dynamic_cast<const Exception*>(&E);
  ENError lost = ENError::Create(
      std::string(kNoServerConnectionMessage) + "\r\r" + (error ? error->Message() : E.what()),
      E_ABORT);
  if (error) lost.SetLogDetail(error->LogDetail());
  if (IsNoReplyFailure(E)) throw NoReplyError<ENError>(std::move(lost));
  throw lost;
}

std::string TfxHTTPConnection::Post(const std::string& body, const std::string& content_type,
                                    const HttpHeaderLines& headers) {
  CheckEndpoint(FURL, scheme_required_);
  const RequestLimits limits = limits_.Get();
  ComPtr<IfxHttpResponse> response;
  try {
    if (!FHTTP->PostWith(FURL, body, content_type, headers, limits, response)) {
      throw Exception(response->GetStatusText());
    }
  } catch (const std::exception& e) {
    CheckNoConnection(e);
    throw;
  }
  const std::string reply = ReadBody(response->GetDocument());
  const std::uint64_t limit = limits.max_reply_size;
  std::vector<std::uint8_t> data;
  try {
    data = ReadResponseData(
        std::span(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()),
        limit == 0 ? UINT64_MAX : limit);
  } catch (const ZDecompressionError& e) {
    // A container that unpacks to more than the limit is a reply too large like any other.
    if (e.ErrorCode() == Z_MEM_ERROR && limit != 0) throw ReplyTooLargeError(limit);
    throw;
  }
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

std::string TfxHTTPConnection::SendForm(const std::string& call, const TfxHttpParams& AParams) {
  const std::string form = "method=" + call + "&sessionid=" + std::to_string(FSessionID.load()) +
                           "&" + AParams.GetURLStr();
  return Post(form, kFormContentType, {});
}

std::string TfxHTTPConnection::SendFormText(const std::string& call, const TfxHttpParams& AParams) {
  return Utf8Text(SendForm(call, AParams));
}

std::string TfxHTTPConnection::SendData(const std::string& call, const std::string& AData) {
  const HttpHeaderLines headers = {"method=" + call,
                                   "sessionid=" + std::to_string(FSessionID.load())};
  return Post(AData, kDataContentType, headers);
}

// The compressed task travels as a raw body, so method and session move to the headers; the
// uncompressed one is an ordinary form parameter. CompressData works in place, hence the copy of
// the task.
void TfxHTTPConnection::ProcessJob(const std::string& task, bool compress, std::string& reply) {
  if (compress) {
    std::string data = task;
    CompressData(data);
    reply = Utf8Text(SendData("job_process", data));
  } else {
    reply = SendFormText("job_process", OneParam("task", task));
  }
}

std::int32_t TfxHTTPConnection::StartJob(const std::string& task) {
  // The number stands between the two markers: a reply holding job_id="17" gives 17.
  return ExtractIntVal(SendFormText("job_start", OneParam("task", task)), "job_id=\"", "\"");
}

std::int16_t TfxHTTPConnection::CancelJob(std::int32_t job_id) {
  const std::string reply = SendFormText("job_cancel", OneParam("job_id", job_id));
  // A positive ok value becomes -1, the COM form of true; zero or less becomes 0.
  return ExtractIntVal(reply, "ok=\"", "\"") > 0 ? -1 : 0;
}

void TfxHTTPConnection::GetJobStatus(std::int32_t job_id, Variant& status) {
  // The reply is handed on unparsed, as a single text value; taking the status apart is left to
  // the caller.
  status = Variant(SendFormText("job_get_status", OneParam("job_id", job_id)));
}

void TfxHTTPConnection::FetchJob(std::int32_t job_id, std::string& result) {
  result = SendFormText("job_fetch", OneParam("job_id", job_id));
}

void TfxHTTPConnection::GetMetadata(const std::string& provider_name, Variant& metadata) {
  metadata = Variant(SendFormText("get_metadata", OneParam("provider_name", provider_name)));
}

ComPtr<IServIntf> CreateHTTPConnection(const IniFile* AIniFile) {
  return MakeComObject<TfxHTTPConnection>(AIniFile);
}

namespace {
// The HTTP transport enters itself under its mode while the program loads; its library is linked
// whole so that this object is never dropped.
[[maybe_unused]] const bool kRegistered = RegisterBuiltInTransport("HTTP", CreateHTTPConnection);
}  // namespace

}  // namespace sarnol
