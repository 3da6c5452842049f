// The shape of a task's text as the scan before parsing counts it: nesting and elements as the
// parser would see them, whatever comments, sections and attribute values hold, and the scan
// stopping one past a limit.
#include "server/dispatch/task_shape.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace sarnol::testing {
namespace {

TEST(TaskShapeTest, CountsNestingAndElementsAsTheParserSeesThem) {
  struct Case {
    const char* text;
    std::size_t depth;
    std::size_t elements;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"<a/>", 1, 1},
      {"<a><b/><b></b><c><d x='1'/></c></a>", 3, 5},
      {"<a x=\"/\"><b y='>'><c/></b></a>", 3, 3},  // '/' and '>' inside values
      {"<a><!-- <b><c> --><![CDATA[<d><e>]]><?pi <f>?></a>", 1, 1},
      {"<!DOCTYPE a [<!ELEMENT a ANY>]><a><b></b></a>", 2, 2},
      {"<?xml version='1.0'?><a><b><c></c></b></a>", 3, 3},
      {"<a><b><c>", 3, 3},  // unclosed: counted as far as it goes
  };
  for (const Case& c : cases) {
    const TaskShape shape = ScanTaskShape(c.text, 100, 100);
    EXPECT_EQ(shape.depth, c.depth) << c.text;
    EXPECT_EQ(shape.elements, c.elements) << c.text;
  }
  // The scan stops one past a limit.
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  EXPECT_EQ(ScanTaskShape(deep, 256, 1000000).depth, 257u);
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "<a/>";
  EXPECT_EQ(ScanTaskShape(wide, 256, 10).elements, 11u);
}

}  // namespace
}  // namespace sarnol::testing
