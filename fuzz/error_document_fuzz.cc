// Server error texts into ENError, and the error document that ENError writes read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/kernel/base/en_error.h"

using sarnol::ENError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const ENError e = ENError::CreateFromServerResult(text);
    // The base message is the text itself, or the text after the server error notice.
    if (e.Message() != text && e.Message() != "Произошла серверная ошибка \r" + text) std::abort();
  } catch (const sarnol::ConvertError&) {
    // An IGNORE_PARAMS entry without CODE or PARAM.
  }

  // Any two texts travel through the document unchanged. XML cannot carry a NUL character, so the
  // input's NULs split it into the short and the alternative message.
  const std::size_t cut = text.find('\0');
  std::string msg = text.substr(0, cut);
  std::string alter = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  std::erase(alter, '\0');
  const ENError written = ENError::CreateWithDescription(msg, alter, 7);
  const ENError read = ENError::CreateFromServerResult(written.Message());
  if (read.Msg() != msg || read.AlterMsg() != alter || read.Code() != -1 || read.Ignorable())
    std::abort();
  return 0;
}
