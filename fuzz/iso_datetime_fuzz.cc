// Date-time texts of any characters, and writing then reading back date-times built from the input.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/kernel/codecs/digests.h"
#include "client/platform/runtime/date_time.h"
#include "client/platform/runtime/exceptions.h"

namespace {

// Every text the writer gives must read back to a value that writes the same text again.
void CheckWritten(const std::string& text) {
  const sarnol::TDateTime again = sarnol::IsoTextToDateTime(text);
  if (sarnol::DateTimeToIsoText(again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    CheckWritten(sarnol::DateTimeToIsoText(sarnol::IsoTextToDateTime(text)));
  } catch (const sarnol::ConvertError&) {
  }
  if (size >= 8) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | data[i];
    const int year = 1 + static_cast<int>(bits % 9999);
    const int month = 1 + static_cast<int>(bits / 9999 % 12);
    const int day = 1 + static_cast<int>(bits / 119988 % 28);
    const int msec_of_day = static_cast<int>(bits / 3359664 % 86400000);
    const sarnol::TDateTime date = sarnol::EncodeDate(year, month, day);
    const sarnol::TDateTime time =
        sarnol::EncodeTime(msec_of_day / 3600000, msec_of_day / 60000 % 60, msec_of_day / 1000 % 60,
                           msec_of_day % 1000);
    const sarnol::TDateTime value = date < 0 ? date - time : date + time;
    const std::string written = sarnol::DateTimeToIsoText(value);
    CheckWritten(written);
    if (std::fabs(sarnol::IsoTextToDateTime(written) - value) > 1e-8) std::abort();
  }
  return 0;
}
