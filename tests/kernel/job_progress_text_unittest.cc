/*
 * Checks two text helpers of the job progress display: the three-line progress text and the
 * wrapping of a caption to a width. Both tests are tables, and SCOPED_TRACE names the case that
 * failed. The progress cases pass fixed times instead of reading a clock, and the wrapping cases
 * pass in their own measuring function, so the results depend on neither the time nor a font.
 */
#include "client/kernel/session/job_progress_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sarnol {
namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kHour = 3600 * kSecond;

std::string TimeText(const std::string& done, const std::string& elapsed, const std::string& left) {
  return "Обработано: " + done + "\r\nВремя в обработке: " + elapsed +
         "\r\nОриентировочное время до завершения обработки: " + left;
}

TEST(JobProgressTimeText, EstimatesOnlyWithAPositionAndAnAmountAboveOne) {
  // A non-zero start shows that the elapsed time is a difference: the call receives created +
  // elapsed as the current time, so 5000 and 15000 give 00:00:10.
  const std::int64_t created = 5000;
  const struct {
    const char* what;
    std::int32_t position, max;
    std::optional<std::int64_t> create_time;
    std::int64_t elapsed;
    // The time left is elapsed * (max - position) / position: 9 s at 3 of 8 leaves 9 * 5 / 3 = 15
    // s. Percentages that end in a half round to the even number, so 12.5 gives 12 and 37.5 gives
    // 38. Hours wrap at 24, so 25 h shows as 01:00:00.
    std::string text;
  } cases[] = {
      {"no job", 1, 4, std::nullopt, 0, ""},
      {"amount 1, not done", 0, 1, created, 5 * kSecond,
       TimeText("0/0 (0%)", "00:00:05", "00:00:00")},
      {"amount 1, done", 1, 1, created, 7 * kSecond, TimeText("0/0 (0%)", "00:00:07", "00:00:00")},
      {"position 0", 0, 10, created, 3 * kSecond, TimeText("0/0 (0%)", "00:00:03", "00:00:00")},
      {"amount 0", 0, 0, created, 3 * kSecond, TimeText("0/0 (0%)", "00:00:03", "00:00:00")},
      {"a third", 1, 3, created, 10 * kSecond, TimeText("1/3 (33%)", "00:00:10", "00:00:20")},
      {"done: nothing left", 4, 4, created, kHour + 2 * 60 * kSecond + 3 * kSecond,
       TimeText("4/4 (100%)", "01:02:03", "00:00:00")},
      {"half down to even", 1, 8, created, 8 * kSecond,
       TimeText("1/8 (12%)", "00:00:08", "00:00:56")},
      {"half up to even", 3, 8, created, 9 * kSecond,
       TimeText("3/8 (38%)", "00:00:09", "00:00:15")},
      {"a day wraps around", 1, 2, created, 25 * kHour,
       TimeText("1/2 (50%)", "01:00:00", "01:00:00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JobProgressTimeText(c.position, c.max, c.create_time, created + c.elapsed), c.text);
  }
}

TEST(WrapCaption, BreaksAtLineBreaksAndTheLastBlanksBeforeTheWidth) {
  // One unit per character, so that widths are counted in characters.
  const auto characters = [](std::string_view text) {
    int n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte Cyrillic
    // letter counts once.
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  };
  const struct {
    const char* text;
    int width;
    // Empty text still gives one line, blank lines are dropped, and a width of 0 still takes one
    // character per line, so wrapping always advances.
    std::vector<std::string> lines;
  } cases[] = {
      {"", 10, {""}},
      {"short", 10, {"short"}},
      {"one two three four", 10, {"one two", "three four"}},
      {"ab   cd", 4, {"ab", "cd"}},
      {"a\r\n\r\n  b\nc", 10, {"a", "b", "c"}},
      {"abcdefghijklmn", 5, {"abcde", "fghij", "klmn"}},
      {"ab", 0, {"a", "b"}},
      {"Чтение раздела 1 из 4", 8, {"Чтение", "раздела", "1 из 4"}},
      {"Формирование", 5, {"Форми", "рован", "ие"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WrapCaption(c.text, c.width, characters), c.lines);
  }
}

}  // namespace
}  // namespace sarnol
