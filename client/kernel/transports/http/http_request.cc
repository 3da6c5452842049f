#include "client/kernel/transports/http/http_request.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <utility>

#include "client/platform/os/file_system.h"
#include "client/platform/os/registry_store.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {

namespace {

// The gaps between the ranges are the digits and the two letter cases. Marks such as '-', '.', '_'
// and '~' fall inside the ranges, so they are encoded too.
bool IsEncodedPunctuation(unsigned char c) {
  return (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x3F) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr const char* kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Joining the byte pairs by hand makes the result independent of the machine's byte order. An odd
// last byte is dropped by the halved size: 5 bytes give 2 units.
std::string DecodeUtf16(std::string_view bytes, bool big_endian) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto first = static_cast<unsigned char>(bytes[2 * i]);
    const auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
    // Little-endian 41 00 gives (0x00 << 8) | 0x41 = 0x0041, the letter A. The unsigned reads keep
    // a byte of 0x80 or more from spreading its sign into the other half.
    units[i] = static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  }
  return Utf16ToUtf8(units);
}

}  // namespace

std::string HttpEncode(std::string_view text) {
  // Every encoded character is ASCII, so walking the UTF-8 bytes treats each UTF-16 code unit
  // as the code unit walk would: multi-byte sequences hold bytes of 0x80 and above only.
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    if (IsEncodedPunctuation(c)) {
      // The high four bits come first: "&", 0x26, gives "%26". The per cent sign is encoded as
      // well, so text that was already encoded changes again, "%20" to "%2520".
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// Storage and count must be reset together, because AddParam makes room only when the count is a
// multiple of 8 and otherwise writes into a slot it takes to exist.
void TfxHttpParams::Clear() {
  FParams.clear();
  FCount = 0;
}

void TfxHttpParams::AddParam(std::string_view name, const Variant& value) {
  const int index = IndexOfParam(name);
  if (index >= 0) {
    FParams[index].Value = value;
    return;
  }
  // Room grows eight slots at a time: the ninth parameter finds FCount at 8 and makes 16 slots.
  // Slots from FCount on are blank spares, so loops stop at FCount and not at the vector's size.
  if (FCount % 8 == 0) FParams.resize(FCount + 8);
  FParams[FCount] = TfxHttpParam{std::string(name), value};
  ++FCount;
}

int TfxHttpParams::IndexOfParam(std::string_view name) const {
  for (int i = 0; i < FCount; ++i) {
    if (SameText(FParams[i].Name, name)) return i;
  }
  return -1;
}

std::string TfxHttpParams::GetURLStr() const {
  std::string out;
  for (int i = 0; i < FCount; ++i) {
    const TfxHttpParam& param = FParams[i];
    if (!out.empty()) out += '&';
    out += param.Name;
    // Null drops the equals sign too, whereas a value with an empty text still gives "name=".
    if (param.Value.IsNull()) continue;
    out += '=';
    if (param.Value.Type() == VarType::Date) {
      out += DateTimeToHttpText(param.Value.ToDouble());
    } else {
      out += HttpEncode(param.Value.ToString());
    }
  }
  return out;
}

// The record is reset before the arguments are read, so they must not be views of its own strings.
void TfxHttpRequestParams::Init(std::string_view AMethod, std::string_view AURL) {
  *this = TfxHttpRequestParams{};
  Method = AMethod;
  URL = AURL;
}

TfxHttpRequest::TfxHttpRequest(ComPtr<IfxHttpLib> ALib) : FLib(std::move(ALib)) {}

ComPtr<IfxHttpResponse> TfxHttpRequest::SendThroughProxy(TfxHttpRequestParams AParams) const {
  AParams.ProxyServer = FProxyServer;
  AParams.ProxyPort = FProxyPort;
  AParams.ProxyAutoAuth = FProxyAutoAuth;
  AParams.ProxyUserName = FProxyUserName;
  AParams.ProxyPassword = FProxyPassword;
  return FLib->DoRequest(AParams);
}

ComPtr<IfxHttpResponse> TfxHttpRequest::Execute(TfxHttpRequestParams AParams) {
  if (!FContentType.empty()) AParams.ContentType = FContentType;
  AParams.CustomHeaders = &FCustomHeaders;
  AParams.IdleTimeoutSec = limits_.idle_timeout_sec;
  AParams.MaxReplySize = limits_.max_reply_size;
  return SendThroughProxy(std::move(AParams));
}

bool TfxHttpRequest::PostWith(const std::string& AURL, const std::string& AData,
                              const std::string& content_type, const HttpHeaderLines& headers,
                              const RequestLimits& limits, ComPtr<IfxHttpResponse>& AResponse) {
  AResponse.Reset();
  TfxHttpRequestParams params;
  params.Init("POST", AURL);
  params.URLData = AData;
  params.ContentType = content_type;
  params.CustomHeaders = &headers;
  params.IdleTimeoutSec = limits.idle_timeout_sec;
  params.MaxReplySize = limits.max_reply_size;
  AResponse = SendThroughProxy(std::move(params));
  return AResponse->GetStatusCode() == 200;
}

bool TfxHttpRequest::Send(std::string_view AMethod, const std::string& AURL,
                          const std::string& AData, const std::string& ACookies,
                          std::string_view content_type, ComPtr<IfxHttpResponse>& AResponse) {
  AResponse.Reset();
  TfxHttpRequestParams params;
  params.Init(AMethod, AURL);
  params.URLData = AData;
  params.Cookies = ACookies;
  params.ContentType = content_type;
  AResponse = Execute(std::move(params));
  return AResponse->GetStatusCode() == 200;
}

bool TfxHttpRequest::Get(const std::string& AURL, const std::string& ACookies,
                         ComPtr<IfxHttpResponse>& AResponse) {
  return Send("GET", AURL, std::string(), ACookies, {}, AResponse);
}

bool TfxHttpRequest::GetText(const std::string& AURL, const std::string& ACookies,
                             std::string& AText) {
  AText.clear();
  ComPtr<IfxHttpResponse> response;
  if (!Get(AURL, ACookies, response)) return false;
  AText = StreamToText(response->GetDocument());
  return true;
}

bool TfxHttpRequest::GetText(const std::string& AURL, std::string& AText) {
  return GetText(AURL, std::string(), AText);
}

// The file is touched only after a 200 reply; any other status leaves an existing file as it was.
bool TfxHttpRequest::GetFile(const std::string& AURL, const std::string& AFileName) {
  ComPtr<IfxHttpResponse> response;
  if (!Get(AURL, std::string(), response)) return false;
  SaveStreamToFile(response->GetDocument(), AFileName);
  return true;
}

bool TfxHttpRequest::PostData(const std::string& AURL, const std::string& AData,
                              const std::string& ACookies, ComPtr<IfxHttpResponse>& AResponse) {
  return Send("POST", AURL, AData, ACookies, kDataContentType, AResponse);
}

bool TfxHttpRequest::PostForm(const std::string& AURL, const std::string& AText,
                              const std::string& ACookies, ComPtr<IfxHttpResponse>& AResponse) {
  // Texts are UTF-8 already, and carry no byte-order mark.
  return Send("POST", AURL, AText, ACookies, kFormContentType, AResponse);
}

// ACookies is output only, and the request itself carries no cookies. Both outputs are cleared
// before the request is built, so they must not be the same strings as AURL or AText.
bool TfxHttpRequest::PostFormText(const std::string& AURL, const std::string& AText,
                                  std::string& AResult, std::string& ACookies) {
  AResult.clear();
  ACookies.clear();
  ComPtr<IfxHttpResponse> response;
  if (!PostForm(AURL, AText, std::string(), response)) return false;
  AResult = StreamToText(response->GetDocument());
  ACookies = response->GetCookies();
  return true;
}

bool TfxHttpRequest::PostFormText(const std::string& AURL, const std::string& AText,
                                  std::string& AResult) {
  std::string cookies;
  return PostFormText(AURL, AText, AResult, cookies);
}

bool TfxHttpRequest::SameError(const std::exception& E, std::int32_t AErrCode) {
  return FLib->SameError(E, AErrCode);
}

// Local strings take the lookup's result, so the present proxy stays when the system names none.
// The user name, password and automatic sign-in setting are left alone.
void TfxHttpRequest::UseSystemProxy() {
  std::string server;
  std::string port;
  if (!GetSystemProxy(server, port)) return;
  FProxyServer = server;
  FProxyPort = port;
}

ComPtr<IfxHttpRequest> CreateHttpRequest(ComPtr<IfxHttpLib> ALib) {
  return MakeComObject<TfxHttpRequest>(std::move(ALib));
}

std::string ReadStreamBytes(std::istream& stream) {
  stream.clear();
  stream.seekg(0);
  std::string bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  stream.clear();
  return bytes;
}

std::string StreamToText(std::istream& stream) {
  const std::string bytes = ReadStreamBytes(stream);
  const std::string_view view(bytes);
  if (view.starts_with("\xEF\xBB\xBF")) return Utf16ToUtf8(Utf8ToUtf16(view.substr(3)));
  if (view.starts_with("\xFF\xFE")) return DecodeUtf16(view.substr(2), false);
  if (view.starts_with("\xFE\xFF")) return DecodeUtf16(view.substr(2), true);
  return DecodeExternalText(view);
}

void SaveStreamToFile(std::istream& stream, const std::string& AFileName) {
  const std::string bytes = ReadStreamBytes(stream);
  fs::OutputFile file;
  if (!file.Open(AFileName)) {
    throw FileOpenError("Cannot create file \"" + AFileName + "\". " + fs::SysErrorMessage(errno));
  }
  if (!file.Write(bytes) || !file.Close()) {
    throw InOutError("Cannot write file \"" + AFileName + "\". " + fs::SysErrorMessage(errno));
  }
}

bool GetSystemProxy(std::string& Server, std::string& Port) {
  Server.clear();
  Port.clear();
  try {
    platform::RegistryAccess registry;
    registry.SetRootKey(platform::RegistryRoot::kCurrentUser);
    registry.SetAccess(platform::RegistryAccessMask::kRead);
    if (!registry.OpenKey(kInternetSettingsKey, false)) return false;
    const std::optional<platform::RegistryValue> value = registry.ReadValue("ProxyServer");
    if (!value) return false;
    if (value->type != platform::kRegSz && value->type != platform::kRegExpandSz) return false;
    const std::string text = value->AsText();
    // "proxy:8080" gives server "proxy" and port "8080"; without a colon the whole text is the
    // server and the port stays empty.
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
      Server = Trim(text);
    } else {
      Server = Trim(std::string_view(text).substr(0, colon));
      Port = Trim(std::string_view(text).substr(colon + 1));
    }
  } catch (...) {
    // A hive that cannot be read counts as no proxy.
    Server.clear();
    Port.clear();
    return false;
  }
  // A text such as ":8080" yields a port but no server, which counts as no proxy.
  return !Server.empty();
}

}  // namespace sarnol
