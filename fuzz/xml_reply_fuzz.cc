// Reply texts from the server into both XML reader families and the plain-text extraction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/kernel/base/strings.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/base64.h"

namespace {

using namespace sarnol;

void ReadEverything(const XmlElement& root, int depth) {
  // Walk the elements near the top, reading them the way the task code does.
  if (depth > 64) return;
  for (XmlElement e = FirstChildElement(root); e; e = e.NextSiblingElement()) {
    const std::string name = e.Name();
    FindChildElement(root, name);
    FindChildNode(root, name);
    for (XmlElement s = e; s; s = NextSameNameSibling(s)) GetCDataText(s);
    GetDescendantText(root, name);
    GetChildCData(root, name);
    for (XmlValueKind kind : {XmlValueKind::kText, XmlValueKind::kCData, XmlValueKind::kXml}) {
      ReadElementValue(root, name, kind, true);
      ReadElementValue(root, name, kind, false);
    }
    ReadEverything(e, depth + 1);
  }
  for (const auto& [name, value] : root.Attributes())
    ReadElementValue(root, name, XmlValueKind::kText, true);
  root.Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const XmlElement root = ElementFromText(text, false);
  if (root) {
    ReadEverything(root, 0);
    // The element's own text is XML again, and reads back as the same element once text nodes
    // that only character references kept from being white space ("&#13;") are gone.
    const XmlElement again = ElementFromText(root.Xml(), false);
    if (!again) std::abort();
    const std::string xml = again.Xml();
    if (ElementFromText(xml, false).Xml() != xml) std::abort();
  }
  try {
    const XmlElement node = LoadRootNode(text);
    if (!root || node.Xml() != root.Xml()) std::abort();
  } catch (const Exception&) {
    if (root) std::abort();  // the two families agree on what is XML
  }

  std::string value;
  TryExtractVal(text, "job_id=\"", "\"", value);
  try {
    ExtractIntVal(text, "=\"", "\"");
  } catch (const Exception&) {
  }
  DecodeLineBreakRefs(text, true);
  NormalizeLineBreaks(text);
  SplitDelimited(text, ',');
  try {
    Base64ToBytes(text);
  } catch (const ConvertError&) {
  }
  return 0;
}
