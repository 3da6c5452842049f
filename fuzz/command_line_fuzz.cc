// Argument text -> arguments -> quoted text -> arguments. Whatever the text, quoting the arguments
// it splits into and splitting again must give the same arguments; and arguments cut from the
// input at NUL bytes must survive the same round.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/runtime/command_line.h"

namespace {

void CheckRoundTrip(const std::vector<std::string>& arguments) {
  if (sarnol::platform::SplitCommandLine(sarnol::platform::JoinCommandLine(arguments)) !=
      arguments) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip(sarnol::platform::SplitCommandLine(bytes));

  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string_view::npos;
       start = nul + 1) {
    pieces.emplace_back(bytes.substr(start, nul - start));
  }
  pieces.emplace_back(bytes.substr(start));
  CheckRoundTrip(pieces);
  return 0;
}
