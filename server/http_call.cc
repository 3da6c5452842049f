/*
 * Turns an HTTP request into a server call. A body of type application/octet-stream takes its
 * method and session from headers and is unpacked into the task text; any other body is read as
 * form fields split at "&" and "=". Both paths must supply a method and both pass the task through
 * DecodeExternalText. Input that breaks these rules raises a server error, so a returned call is
 * completely parsed.
 */
#include "server/http_call.h"

#include <span>
#include <utility>
#include <vector>

#include "client/kernel/codecs/compression.h"
#include "client/platform/runtime/text_encoding.h"
#include "server/server_error.h"

namespace sarnol {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::int64_t SessionNumber(const std::string& text) {
  long long value = 0;
  if (!TryStrToInt64(text, value)) {
    RaiseServerError("Неверный номер сессии: \"" + text + "\".");
  }
  return value;
}

bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// Decodes one form value in a single pass: "+" gives a space and "%41" gives 4 * 16 + 1 = 65, the
// letter "A". On false, out keeps the part decoded so far, so callers must not use it.
bool DecodeFormField(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // A digit past the end counts as -1, so a cut-off escape such as "%4" fails instead of
      // reading beyond the text.
      const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return true;
}

TServerCall ParseHttpCall(const THttpRequestParts& request, std::uint64_t max_task_size) {
  TServerCall call;
  if (StartsWithText(request.content_type, "application/octet-stream")) {
    if (!request.method_header) RaiseServerError("В запросе данных нет заголовка method.");
    call.method = *request.method_header;
    // A missing session header gives session 0, as a form without sessionid leaves the call's
    // default.
    call.session_id = SessionNumber(request.session_header.value_or("0"));
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size());
    std::vector<std::uint8_t> task;
    try {
      task = ReadResponseData(bytes, max_task_size);
    } catch (const EZLibError& e) {
      RaiseServerError("Запрос не распакован: " + e.Message());
    }
    call.task = DecodeExternalText(
        std::string_view(reinterpret_cast<const char*>(task.data()), task.size()));
    return call;
  }

  bool has_method = false;
  bool has_session = false;
  bool has_task = false;
  bool has_job = false;
  bool has_provider = false;
  std::string_view rest = request.body;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    std::string value;
    // Decoding comes before the name is matched, so a bad escape fails the request even in an
    // unknown or repeated field. A field without "=" has an empty value.
    if (equals != std::string_view::npos && !DecodeFormField(pair.substr(equals + 1), value)) {
      RaiseServerError("Неверная кодировка поля запроса \"" + std::string(name) + "\".");
    }
    // The first of repeated fields counts.
    if (name == "method" && !std::exchange(has_method, true)) {
      call.method = value;
    } else if (name == "sessionid" && !std::exchange(has_session, true)) {
      call.session_id = SessionNumber(value);
    } else if (name == "task" && !std::exchange(has_task, true)) {
      call.task = DecodeExternalText(value);
    } else if (name == "job_id" && !std::exchange(has_job, true)) {
      call.job_id = value;
    } else if (name == "provider_name" && !std::exchange(has_provider, true)) {
      call.provider_name = DecodeExternalText(value);
    }
  }
  if (!has_method) RaiseServerError("В запросе нет поля method.");
  return call;
}

}  // namespace sarnol
