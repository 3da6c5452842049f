// Reading one HTTP request of the client's transport into a call: a form request
// ("application/x-www-form-urlencoded": the fields method, sessionid and the call's arguments,
// percent-encoded) or a data request ("application/octet-stream": the headers method and sessionid,
// the task as the body, plain or in the compressed container). Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/dispatch/task_dispatcher.h"

namespace sarnol {

// The largest body, and the largest task once unpacked, of a request that names no open session
// (a login is far smaller): a larger one is refused once this much of it has arrived, before the
// rest is read.
inline constexpr std::uint64_t kMaxRequestWithoutSession = 64 << 10;

struct HttpRequestParts {
  std::string_view content_type;
  std::optional<std::string> method_header;
  std::optional<std::string> session_header;
  std::string_view body;
  std::string_view address;  // the client's, without its port; empty when unknown
};

// The call that the request carries. Raises ENError with the user's message for a request that
// cannot be read: a field that is not percent-encoded properly, a session number that is no
// integer, a data request without its method, a container that does not unpack or whose content
// exceeds max_task_size bytes, a container whose task nests too deeply or holds too many elements
// (found while it unpacks, long before its end).
ServerCall ParseHttpCall(const HttpRequestParts& request, std::uint64_t max_task_size);

// Reads the request and runs it, as both fronts of the server do: a request that cannot be read
// becomes an error reply of its own. A long reply text is packed in the container when the task
// asked for it (`packed` says so), the parts of files with the fastest effort.
ServerReply AnswerHttpCall(TaskDispatcher& dispatcher, const HttpRequestParts& request,
                           std::uint64_t max_task_size, bool& packed);

// The session number that the request names: the header sessionid of a data request, or the first
// field sessionid of a form body (the client writes it second, after method). With `whole` false
// the body is only its start so far, whose last field may still be arriving and does not count.
// Nothing when it names none, or none readable.
std::optional<std::int64_t> RequestSession(const HttpRequestParts& request, bool whole);

// Decodes "%XX" sequences and '+' (a blank) of a form field; false for a '%' not followed by two
// hexadecimal digits.
bool DecodeFormField(std::string_view text, std::string& out);

}  // namespace sarnol
