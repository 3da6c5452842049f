// What the progress displays of a server job show, free of any window library: the estimate of
// the time left, the time text of the progress dialog, the word wrapping of its caption label, and
// the console's progress line. Shared by the Qt dialog and the console, so that both show the same.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sarnol {

class TJobInfo;

// The estimate of a job at position P of M, created at C, seen at now (milliseconds of the job
// manager's clock).
struct JobTimeEstimate {
  std::int64_t elapsed_ms = 0;
  // Only when P > 0, M > 0 and the creation time is known.
  bool has_estimate = false;
  // P / M x 100, rounded to the nearest integer, halves to even.
  int percent = 0;
  // (now - C) / P x (M - P) while P < M, else 0.
  std::int64_t left_ms = 0;
};
JobTimeEstimate EstimateJobTime(std::int32_t position, std::int32_t max,
                                std::optional<std::int64_t> create_time, std::int64_t now);

// A span of milliseconds written as a time of day in the long time format ("hh:mm:ss"), so that a
// day or more wraps around.
std::string SpanAsTimeOfDay(std::int64_t span_ms);

// The dialog's time text, CR LF between its three lines: "Обработано: P/M (pct%)", "Время в
// обработке: <elapsed>", "Ориентировочное время до завершения обработки: <left>"; with zeros and
// "00:00:00" left unless M > 1 and an estimate exists. Empty without a job (no creation time).
std::string JobProgressTimeText(std::int32_t position, std::int32_t max,
                                std::optional<std::int64_t> create_time, std::int64_t now);

// Word wrapping of a caption to max_width (as text_width measures it): lines break at CR or LF
// (the run of CR, LF and blanks after such a break is dropped) and, where a line would grow wider
// than max_width, at the last run of blanks before that point (the blanks dropped); a word longer
// than a line is cut, at least one character staying on each line. The empty text is one empty
// line. UTF-8 characters are never split.
std::vector<std::string> WrapCaption(std::string_view text, int max_width,
                                     const std::function<int(std::string_view)>& text_width);

// The console's progress line of a job: "<overall caption> P/M", then "; <sub-task caption> p/m"
// when there is a sub-task, then "; в обработке hh:mm:ss; осталось hh:mm:ss" (the estimate of the
// dialog; "осталось" only when it exists). Line breaks of the captions become blanks.
std::string JobProgressLine(const TJobInfo& job, std::int64_t now);

}  // namespace sarnol
