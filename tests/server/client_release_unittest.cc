// The masks of a release's resources: paths matched as the inventory takes files, and the masks
// collected from the resource description for the resources asked for.
#include "server/release/client_release.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/kernel/base/xml.h"

namespace sarnol::testing {
namespace {

TEST(ResourceMasksTest, MaskPathsMatchAsTheInventoryTakesFiles) {
  const struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"a.OCX", "*.ocx", true},
      {"Sub\\a.ocx", "*.ocx", false},
      {"Reports\\a.fr3", "Reports\\*.fr3", true},
      {"REPORTS\\A.FR3", "reports\\*.fr3", true},
      {"Reports", "Reports\\*.fr3", true},  // a file named like the folder part is taken too
      {"Reports\\Sub\\a.fr3", "Reports\\*.fr3", false},
      {"Отчёты\\Баланс.fr3", "ОТЧЁТЫ\\*.FR3", true},
      {"Reports\\a.fr3", "Reports/*.fr3", true},
      // An empty part between doubled backslashes is a level of its own.
      {"Reports\\\\a.fr3", "Reports\\*.fr3", false},
      {"Reports\\\\a.fr3", "Reports\\*\\*.fr3", true},
      {"a.ocx", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mask);
    EXPECT_EQ(MatchesMaskPath(c.name, c.mask), c.match);
  }
  const XmlElement root = ElementFromText(
      "<RESOURCELIST><RESOURCE>"
      "<RESOURCE NAME=\"A\"><ITEM><ITEM PATH=\"*.OCX\"/><ITEM PATH=\"x.exe\"/></ITEM></RESOURCE>"
      "<OTHER NAME=\"B\"><ITEM><ITEM PATH=\"skipped\"/></ITEM></OTHER>"
      "<RESOURCE NAME=\"B\"><ITEM><ITEM PATH=\"*.ocx\"/><ITEM/><ITEM PATH=\"y\"/></ITEM></RESOURCE>"
      "<RESOURCE NAME=\"C\"><ITEM><ITEM PATH=\"z\"/></ITEM></RESOURCE>"
      "</RESOURCE></RESOURCELIST>",
      true);
  EXPECT_EQ(CollectResourceMasks(root, {"b", "A"}),
            (std::vector<std::string>{"*.OCX", "x.exe", "", "y"}));
  EXPECT_TRUE(CollectResourceMasks(root, {}).empty());
}

}  // namespace
}  // namespace sarnol::testing
