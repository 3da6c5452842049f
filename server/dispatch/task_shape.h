// A cheap look at a task's text before it is parsed: how deeply its elements nest and how many
// there are. The parser builds a node for every element, so a small request of millions of nested
// elements would cost gigabytes; the scan costs nothing but one pass over the text. Stateless.
#pragma once

#include <cstddef>
#include <string_view>

namespace sarnol {

struct TaskShape {
  std::size_t depth = 0;     // the deepest nesting of elements
  std::size_t elements = 0;  // the number of elements
};

// The shape of the XML text, counted until the depth passes `max_depth` or the elements pass
// `max_elements` (the scan stops there). Comments, CDATA sections, processing instructions,
// declarations and quoted attribute values are skipped; an element closed with "/>" has nothing
// below it. Never less than what the parser finds in a text it accepts.
TaskShape ScanTaskShape(std::string_view text, std::size_t max_depth, std::size_t max_elements);

}  // namespace sarnol
