/*
 * Bridges HTTP requests and the task dispatcher in both directions. ParseHttpCall picks the format
 * by content type: a data request has its task unpacked from the body, a form request is split
 * into fields and decoded. AnswerHttpCall passes the call to Dispatch, turns a reading failure
 * into an error reply, and packs long replies. RequestSession is a lighter scan for the session
 * number alone, usable while the body is still arriving.
 */
#include "server/dispatch/http_call.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client/kernel/codecs/compression.h"
#include "client/platform/runtime/text_encoding.h"
#include "server/base/server_error.h"

namespace sarnol {
namespace {

// The -1 for any other character is what DecodeFormField tests to reject a bad escape.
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

// Testing only the prefix lets a content type with parameters after it, such as a charset, still
// match.
bool StartsWithText(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

// The task of a data request's container, unpacked step by step with the shape of its text
// checked whenever it has doubled: a small container of millions of nested elements is refused
// after its first 64 KiB, not after it has filled memory. Nothing when the body is no container,
// unpacks to more than max_size bytes or fails to unpack: the library's unpacking then gives the
// usual answer.
std::optional<std::string> UnpackCheckedTask(std::span<const std::uint8_t> bytes,
                                             std::uint64_t max_size) {
  // A body that is nothing but the marker has no stream to unpack and counts as no container.
  if (bytes.size() <= kContainerMagic.size() ||
      std::memcmp(bytes.data(), kContainerMagic.data(), kContainerMagic.size()) != 0) {
    return std::nullopt;
  }
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;  // a gzip member
  // Frees the zlib state on every way out, including the exception that CheckTaskShape throws in
  // the loop.
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
  z.next_in = const_cast<Bytef*>(bytes.data() + kContainerMagic.size());
  z.avail_in = static_cast<uInt>(bytes.size() - kContainerMagic.size());
  constexpr std::size_t kStep = 64 << 10;
  std::string out;
  std::size_t next_check = kStep;
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + kStep);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(kStep);
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.resize(used + kStep - z.avail_out);
    // The limit is tested after each step, so the buffer exceeds max_size by at most 64 KiB before
    // the unpacking stops.
    if (out.size() > max_size) return std::nullopt;
    // The scan restarts from the beginning each time, so the distance between checks doubles: with
    // full steps it runs at 64, 128 and 256 KiB and so on. That keeps the total scanning
    // proportional to the size of the text. The last check at the end of the stream covers what
    // came after the previous one.
    if (rc == Z_STREAM_END || out.size() >= next_check) {
      TaskDispatcher::CheckTaskShape(out, 1);
      next_check = out.size() * 2;
    }
    if (rc == Z_STREAM_END) break;
    // A truncated stream ends here: once no input is left and nothing more can be written, inflate
    // returns Z_BUF_ERROR, which keeps the loop from running forever.
    if (rc != Z_OK) return std::nullopt;
  }
  while (!out.empty() && static_cast<unsigned char>(out.back()) < 0x21) out.pop_back();
  return out;
}

}  // namespace

// "a%2Bb+c" becomes "a+b c". On failure, out holds what was decoded before the bad escape.
bool DecodeFormField(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] != '%') {
      out += text[i];
    } else {
      // A position past the end counts as a bad digit, so a text ending in "%" or "%4" is refused
      // without being read beyond its end.
      const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return true;
}

std::optional<std::int64_t> RequestSession(const HttpRequestParts& request, bool whole) {
  long long value = 0;
  if (StartsWithText(request.content_type, "application/octet-stream")) {
    if (request.session_header && TryStrToInt64(*request.session_header, value)) return value;
    return std::nullopt;
  }
  std::string_view rest = request.body;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    // A last field without its '&' may be cut short: "sessionid=12" could still grow into
    // "sessionid=123", which is another session.
    if (amp == std::string_view::npos && !whole) break;
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (!pair.starts_with("sessionid=")) continue;
    std::string text;
    // 10 is the length of "sessionid=". The search ends at the first such field even when it is
    // unreadable, in line with ParseHttpCall, where the first of repeated fields counts.
    if (DecodeFormField(pair.substr(10), text) && TryStrToInt64(text, value)) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

ServerCall ParseHttpCall(const HttpRequestParts& request, std::uint64_t max_task_size) {
  ServerCall call;
  call.address = std::string(request.address);
  if (StartsWithText(request.content_type, "application/octet-stream")) {
    if (!request.method_header) RaiseServerError("В запросе данных нет заголовка method.");
    call.method = *request.method_header;
    call.session_id = SessionNumber(request.session_header.value_or("0"));
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size());
    // Without a text, the body goes to ReadResponseData below, which also handles plain tasks. A
    // task refused for its shape does not get that far, because the exception leaves this method.
    if (std::optional<std::string> text = UnpackCheckedTask(bytes, max_task_size)) {
      call.task = DecodeExternalText(*text);
      return call;
    }
    std::vector<std::uint8_t> task;
    try {
      task = ReadResponseData(bytes, max_task_size);
    } catch (const ZLibError& e) {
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
    // Each field is decoded before its name is looked at, so a bad escape fails the request even
    // in an unknown or repeated field.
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

ServerReply AnswerHttpCall(TaskDispatcher& dispatcher, const HttpRequestParts& request,
                           std::uint64_t max_task_size, bool& packed) {
  ServerReply reply;
  try {
    // Dispatch turns the failures of a call into replies itself, so the handler below is there for
    // what ParseHttpCall raises before a call exists.
    reply = dispatcher.Dispatch(ParseHttpCall(request, max_task_size));
  } catch (const ENError& e) {
    reply.failed = true;
    reply.summary = "(unreadable request)";
    reply.error = e.Msg();
    reply.text = ErrorReply(e.Msg(), e.AlterMsg(), e.Code());
  }
  packed = reply.compress && reply.text.size() > kCompressThreshold;
  if (packed) {
    CompressData(reply.text, reply.file_part ? PackEffort::kFastest : PackEffort::kDefault);
  }
  return reply;
}

}  // namespace sarnol
