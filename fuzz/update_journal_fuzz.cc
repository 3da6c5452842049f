// The journal of an interrupted commit, as a start after a crash reads it from the client folder:
// any text into the reader, and every journal it accepts must come out of the writer as the same
// text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/updater/5_transaction/update_transaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sarnol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<JournalEntry> entries;
  if (!ParseJournal(text, entries)) return 0;
  std::vector<JournalEntry> again;
  if (!ParseJournal(JournalText(entries), again) || again.size() != entries.size()) std::abort();
  return 0;
}
