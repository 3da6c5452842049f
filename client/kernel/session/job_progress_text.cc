/*
 * Turns a job's position, amount and creation time into progress text: a three-line summary, a
 * one-line status, and a caption wrapped to a given width. Both progress texts take their figures
 * from the same linear estimate and show the remaining time only for an amount above 1. The caller
 * passes the current time and the text-measuring function, so nothing here reads a clock or keeps
 * state between calls.
 */
#include "client/kernel/session/job_progress_text.h"

#include <cmath>

#include "client/kernel/base/format.h"
#include "client/kernel/session/job_manager.h"
#include "client/platform/runtime/date_time.h"

namespace sarnol {
namespace {

// Takes five arguments in this order: position, amount, percent, elapsed, left. Both Format calls
// below must match it.
constexpr char kTimeTextFormat[] =
    "Обработано: %d/%d (%d%%)\r\nВремя в обработке: %s\r\n"
    "Ориентировочное время до завершения обработки: %s";

// The length of the UTF-8 sequence that begins with the byte (1 for a stray continuation byte).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // Bytes 0xF8 to 0xFF also land here and count as single characters, so a scan over malformed
  // text still advances.
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool IsLineBreak(char c) {
  return c == '\r' || c == '\n';
}

// The text on one line: every CR or LF a blank.
std::string OnOneLine(std::string text) {
  for (char& c : text) {
    if (IsLineBreak(c)) c = ' ';
  }
  return text;
}

}  // namespace

JobTimeEstimate EstimateJobTime(std::int32_t position, std::int32_t max,
                                std::optional<std::int64_t> create_time, std::int64_t now) {
  JobTimeEstimate estimate;
  // Set ahead of the guard, because callers show the elapsed time even when nothing can be
  // estimated.
  if (create_time) estimate.elapsed_ms = now - *create_time;
  if (position <= 0 || max <= 0 || !create_time) return estimate;
  estimate.has_estimate = true;
  // The default rounding mode rounds halves to even.
  estimate.percent = static_cast<int>(std::nearbyint(100.0 * position / max));
  if (position < max) {
    // Average time per finished unit times the units left: 3 of 10 done in 6000 ms gives 2000 * 7
    // = 14000 ms. The guard above keeps position from being zero here.
    estimate.left_ms = static_cast<std::int64_t>(static_cast<double>(estimate.elapsed_ms) /
                                                 position * (max - position));
  }
  return estimate;
}

std::string SpanAsTimeOfDay(std::int64_t span_ms) {
  return FormatTime(static_cast<double>(span_ms) / kMSecsPerDay);
}

std::string JobProgressTimeText(std::int32_t position, std::int32_t max,
                                std::optional<std::int64_t> create_time, std::int64_t now) {
  if (!create_time) return {};
  const JobTimeEstimate estimate = EstimateJobTime(position, max, create_time, now);
  const std::string elapsed = SpanAsTimeOfDay(estimate.elapsed_ms);
  // With an amount of 1, which a new job starts with, the zero line below is shown instead.
  if (max > 1 && estimate.has_estimate) {
    return Format(kTimeTextFormat,
                  {position, max, estimate.percent, elapsed, SpanAsTimeOfDay(estimate.left_ms)});
  }
  return Format(kTimeTextFormat, {0, 0, 0, elapsed, "00:00:00"});
}

std::vector<std::string> WrapCaption(std::string_view text, int max_width,
                                     const std::function<int(std::string_view)>& text_width) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  const std::size_t n = text.size();
  // The second condition makes an empty text yield one empty line rather than none.
  while (pos < n || lines.empty()) {
    const std::size_t start = pos;
    // The last run of blanks inside the line: where it begins and where it ends.
    std::size_t blank_begin = std::string_view::npos;
    std::size_t blank_end = std::string_view::npos;
    std::size_t i = start;
    bool broken = false;
    while (i < n) {
      const char c = text[i];
      if (IsLineBreak(c)) {
        lines.emplace_back(text.substr(start, i - start));
        while (i < n && (IsLineBreak(text[i]) || text[i] == ' ')) ++i;
        pos = i;
        broken = true;
        break;
      }
      // The minimum keeps a sequence cut off at the end of the text within bounds.
      const std::size_t next = std::min(n, i + SequenceLength(static_cast<unsigned char>(c)));
      if (text_width(text.substr(start, next - start)) > max_width) {
        std::size_t end;
        std::size_t resume;
        if (c == ' ') {
          // When this blank continues a run, the line ends where the run began, so no trailing
          // blanks are kept.
          end = blank_end == i ? blank_begin : i;
          resume = i;
        } else if (blank_begin != std::string_view::npos) {
          // With one unit per character and a width of 5, "ab  cdef" overflows at "d": the line
          // becomes "ab" (end 2) and the next starts at "cdef" (resume 4).
          end = blank_begin;
          resume = blank_end;
        } else {
          // A word longer than the line is cut; a line holds at least one character.
          end = i > start ? i : next;
          resume = end;
        }
        lines.emplace_back(text.substr(start, end - start));
        while (resume < n && text[resume] == ' ') ++resume;
        pos = resume;
        broken = true;
        break;
      }
      if (c == ' ') {
        // A blank that does not touch the previous run starts a new one; otherwise only the run's
        // end moves.
        if (blank_end != i) blank_begin = i;
        blank_end = i + 1;
      }
      i = next;
    }
    if (!broken) {
      lines.emplace_back(text.substr(start, n - start));
      pos = n;
    }
  }
  return lines;
}

std::string JobProgressLine(const TJobInfo& job, std::int64_t now) {
  std::string line = OnOneLine(job.AllCaption()) + " " + std::to_string(job.AllPosition()) + "/" +
                     std::to_string(job.AllMax());
  // Either a caption or an amount is enough to show the local part, so an unnamed step still shows
  // its counts.
  if (!job.LocalCaption().empty() || job.LocalMax() > 0) {
    line += "; " + OnOneLine(job.LocalCaption()) + " " + std::to_string(job.LocalPosition()) + "/" +
            std::to_string(job.LocalMax());
  }
  const JobTimeEstimate estimate =
      EstimateJobTime(job.AllPosition(), job.AllMax(), job.CreateTime(), now);
  line += "; в обработке " + SpanAsTimeOfDay(estimate.elapsed_ms);
  if (job.AllMax() > 1 && estimate.has_estimate) {
    line += "; осталось " + SpanAsTimeOfDay(estimate.left_ms);
  }
  return line;
}

}  // namespace sarnol
