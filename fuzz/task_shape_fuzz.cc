// The server's look at a task before parsing it: on any text it ends, and on a text the parser
// accepts it never counts fewer levels or elements than the parser builds (a task it let through
// could otherwise be deeper than the limit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/kernel/base/xml.h"
#include "server/dispatch/task_shape.h"

namespace {

using namespace sarnol;

// The depth below the element and the number of elements in it, the element included.
void Measure(const XmlElement& element, std::size_t level, std::size_t& depth,
             std::size_t& elements) {
  ++elements;
  depth = level > depth ? level : depth;
  for (XmlElement child = FirstChildElement(element); child; child = child.NextSiblingElement()) {
    Measure(child, level + 1, depth, elements);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TaskShape shape = ScanTaskShape(text, 1 << 20, 1 << 20);
  XmlElement root;
  try {
    root = ElementFromText(text, true);
  } catch (...) {
    return 0;
  }
  if (!root) return 0;
  std::size_t depth = 0;
  std::size_t elements = 0;
  Measure(root, 1, depth, elements);
  if (shape.depth < depth || shape.elements < elements) std::abort();
  return 0;
}
