// Text at the boundary of the Windows interfaces: UTF-8 inside the program, UTF-16 in the system's
// wide-character calls, and the system's own text for its error codes.
#pragma once

#ifdef _WIN32
#include <string>
#include <string_view>

namespace sarnol::platform {

// Invalid UTF-8 becomes U+FFFD, as MultiByteToWideChar makes it.
std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);
// The system's message for a Windows error code, without its line end; "Error <n>" when the
// system has none.
std::string WindowsErrorText(unsigned long code);

}  // namespace sarnol::platform
#endif
