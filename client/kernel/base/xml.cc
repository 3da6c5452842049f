/*
 * Parses, walks, edits and writes XML on top of pugixml. An element handle pairs a node with
 * shared ownership of its document, so the tree outlives the call that parsed it. Text enters
 * through ParseDocument, which ElementFromText and LoadRootNode share while reporting failures
 * differently. The handle's own readers give empty results for an absent element, whereas its
 * setters and appenders raise. The ExtractVal functions at the end do not parse at all: they cut
 * values out of plain text between two markers.
 */
#include "client/kernel/base/xml.h"

#include <array>
#include <sstream>

#include "client/kernel/base/strings.h"
#include "client/platform/runtime/text_encoding.h"

namespace sarnol {
namespace {

// Line ends are kept as they are (no CR LF to LF folding), so that texts travel through a document
// unchanged; fragment mode keeps text outside the root, which is then refused as a strict parser
// would.
constexpr unsigned kParseOptions = (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_fragment;

// Either root or reason is set. The document is present even after a failure, so callers must test
// root.
struct ParsedDocument {
  std::shared_ptr<pugi::xml_document> document;
  pugi::xml_node root;
  std::string reason;       // why there is no root
  bool no_element = false;  // well-formed but without an element (empty, comments alone)
};

std::string ReasonAt(std::string_view what, std::ptrdiff_t offset) {
  return std::string(what) + " at offset " + std::to_string(offset);
}

// Applies the rules for the top level that fragment mode leaves out: no text there, and exactly
// one element. The buffer is copied by load_buffer, so the caller's text need not outlive the
// call.
ParsedDocument ParseDocument(std::string_view text) {
  ParsedDocument parsed;
  parsed.document = std::make_shared<pugi::xml_document>();
  const pugi::xml_parse_result result =
      parsed.document->load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_utf8);
  if (!result) {
    parsed.reason = ReasonAt(result.description(), result.offset);
    return parsed;
  }
  pugi::xml_node root;
  for (pugi::xml_node child : parsed.document->children()) {
    const pugi::xml_node_type type = child.type();
    // Whitespace alone makes no text node under these options, so line breaks around the root
    // pass, while "x<a/>" is refused.
    if (type == pugi::node_pcdata || type == pugi::node_cdata) {
      parsed.reason = ReasonAt("Text outside the document element", child.offset_debug());
      return parsed;
    }
    if (type != pugi::node_element) continue;
    // For "<a/><b/>" root is already a when b arrives; the name b is at offset 5, so offset 4 is
    // reported.
    if (root) {
      // The offset of an element is that of its name; report its "<".
      parsed.reason = ReasonAt("Only one top level element is allowed", child.offset_debug() - 1);
      return parsed;
    }
    root = child;
  }
  // Fragment mode accepts empty input as a successful parse, so a missing element has to be caught
  // here.
  if (!root) {
    parsed.reason = ReasonAt("No document element found", static_cast<std::ptrdiff_t>(text.size()));
    parsed.no_element = true;
    return parsed;
  }
  parsed.root = root;
  return parsed;
}

bool IsElementNamed(pugi::xml_node node, std::string_view name) {
  return node.type() == pugi::node_element && name == node.name();
}

bool IsElementNamedNoCase(pugi::xml_node node, std::string_view name) {
  return node.type() == pugi::node_element && SameText(name, node.name());
}

// The node after current in document order, staying below top; null at the end. Walking without
// recursion keeps deeply nested replies off the stack.
pugi::xml_node NextBelow(pugi::xml_node current, pugi::xml_node top) {
  if (current.first_child()) return current.first_child();
  // Climbs until an ancestor has a next sibling. In <a><b><c/></b><d/></a> with a as top, c leads
  // up to b and on to d; from d the climb reaches a and stops, before a's own siblings could be
  // visited.
  while (current && current != top) {
    if (current.next_sibling()) return current.next_sibling();
    current = current.parent();
  }
  return {};
}

// The first element named name below top in document order.
pugi::xml_node FindDescendant(pugi::xml_node top, std::string_view name) {
  if (!top) return {};
  // Starts at the first child, so top itself is not a match even when it bears the name.
  for (pugi::xml_node n = top.first_child(); n; n = NextBelow(n, top)) {
    if (IsElementNamed(n, name)) return n;
  }
  return {};
}

template <typename Match>
XmlElement FirstChildWhere(const XmlElement& element, Match match) {
  // The predicate sees text and CDATA nodes as well, so it must itself ask for an element.
  for (pugi::xml_node child : element.Node().children()) {
    if (match(child)) return element.Wrap(child);
  }
  return {};
}

}  // namespace

// ---- XmlElement

XmlElement::XmlElement(std::shared_ptr<pugi::xml_document> document, pugi::xml_node node) {
  // A null node or one that is no element leaves the handle absent, and the document is then not
  // kept alive by it.
  if (node.type() != pugi::node_element) return;
  document_ = std::move(document);
  node_ = node;
}

// Guards the changing methods: pugixml quietly ignores operations on a null node, so without this
// a write to an absent element would be lost unnoticed.
void XmlElement::RequirePresent(const char* operation) const {
  if (IsNull()) throw Exception(std::string(operation) + ": XML element is absent");
}

std::string XmlElement::Name() const {
  return node_.name();
}

std::optional<std::string> XmlElement::Attribute(std::string_view name) const {
  // The copy supplies the terminating zero pugixml needs, which a string_view does not promise. An
  // attribute that exists but is empty gives "", not nullopt.
  const pugi::xml_attribute attribute = node_.attribute(std::string(name).c_str());
  if (!attribute) return std::nullopt;
  return std::string(attribute.value());
}

bool XmlElement::HasAttribute(std::string_view name) const {
  return static_cast<bool>(node_.attribute(std::string(name).c_str()));
}

// Const because the handle stays the same; the change is made in the shared tree and shows through
// other handles to the node.
void XmlElement::SetAttribute(std::string_view name, std::string_view value) const {
  RequirePresent("SetAttribute");
  const std::string key(name);
  pugi::xml_attribute attribute = node_.attribute(key.c_str());
  // An existing attribute is overwritten in place, which keeps its position and avoids a second
  // one of the same name.
  if (!attribute) attribute = Node().append_attribute(key.c_str());
  attribute.set_value(value.data(), value.size());
}

bool XmlElement::RemoveAttribute(std::string_view name) const {
  return node_ && Node().remove_attribute(std::string(name).c_str());
}

std::vector<std::pair<std::string, std::string>> XmlElement::Attributes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (pugi::xml_attribute attribute : node_.attributes())
    out.emplace_back(attribute.name(), attribute.value());
  return out;
}

std::string XmlElement::Text() const {
  std::string out;
  if (!node_) return out;
  // Collects text and CDATA from any depth in document order: <a>x<b>y</b>z</a> gives "xyz".
  for (pugi::xml_node n = node_.first_child(); n; n = NextBelow(n, node_)) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
  }
  return out;
}

void XmlElement::SetText(std::string_view text) const {
  RequirePresent("SetText");
  // Child elements go as well as text, and handles to them must not be used afterwards: the shared
  // document keeps the tree alive, not the removed nodes.
  Node().remove_children();
  if (!text.empty()) Node().append_child(pugi::node_pcdata).set_value(text.data(), text.size());
}

XmlElement XmlElement::AppendChild(std::string_view name) const {
  RequirePresent("AppendChild");
  return Wrap(Node().append_child(std::string(name).c_str()));
}

XmlElement XmlElement::AppendCopy(const XmlElement& source) const {
  RequirePresent("AppendCopy");
  source.RequirePresent("AppendCopy");
  // The copy is deep and the source stays where it is; it may belong to another document.
  return Wrap(Node().append_copy(source.node_));
}

void XmlElement::AppendCData(std::string_view text) const {
  RequirePresent("AppendCData");
  Node().append_child(pugi::node_cdata).set_value(text.data(), text.size());
}

std::vector<XmlElement> XmlElement::ChildElements() const {
  std::vector<XmlElement> out;
  for (pugi::xml_node child : node_.children()) {
    if (child.type() == pugi::node_element) out.push_back(Wrap(child));
  }
  return out;
}

XmlElement XmlElement::Parent() const {
  // The parent of the root is pugixml's document node, which is not an element, so the root has no
  // parent element.
  return Wrap(node_.parent());
}

XmlElement XmlElement::NextSiblingElement() const {
  pugi::xml_node sibling = node_.next_sibling();
  while (sibling && sibling.type() != pugi::node_element) sibling = sibling.next_sibling();
  return Wrap(sibling);
}

XmlElement XmlElement::DocumentElement() const {
  return document_ ? Wrap(document_->document_element()) : XmlElement();
}

std::string XmlElement::Xml() const {
  if (!node_) return {};
  std::ostringstream out;
  // Raw format adds no indentation or line breaks, which would otherwise become part of the text
  // for whoever reads the result.
  node_.print(out, "", pugi::format_raw, pugi::encoding_utf8);
  return std::move(out).str();
}

std::string XmlElement::DocumentXml() const {
  if (!document_) return {};
  std::ostringstream out;
  // The flag only stops pugixml from adding a declaration of its own. One that is a node of the
  // tree, as in NewRootNode, is still written; parsed documents have none, since kParseOptions
  // does not keep it.
  document_->save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(out).str();
}

// ---- DOM family

XmlElement ElementFromText(std::string_view text, bool fail_on_error) {
  ParsedDocument parsed = ParseDocument(text);
  if (!parsed.root) {
    // Without fail_on_error, malformed text and text without an element both give an absent
    // element, and the reason is dropped.
    if (!fail_on_error) return {};
    throw Exception("Error loading XML:\r\n" + parsed.reason);
  }
  return XmlElement(std::move(parsed.document), parsed.root);
}

XmlElement FindChildElement(const XmlElement& element, std::string_view name) {
  return FirstChildWhere(element, [&](pugi::xml_node n) { return IsElementNamed(n, name); });
}

XmlElement FirstChildElement(const XmlElement& element) {
  return FirstChildWhere(element, [](pugi::xml_node n) { return n.type() == pugi::node_element; });
}

XmlElement NextSameNameSibling(const XmlElement& element) {
  if (!element) return {};
  // This views the name inside the tree, which holds because nothing is changed during the search.
  const std::string_view name = element.Node().name();
  pugi::xml_node sibling = element.Node().next_sibling();
  while (sibling && !IsElementNamed(sibling, name)) sibling = sibling.next_sibling();
  return element.Wrap(sibling);
}

bool HasChildElement(const XmlElement& element, std::string_view name) {
  return !FindChildElement(element, name).IsNull();
}

std::string GetDescendantText(const XmlElement& element, std::string_view name) {
  const pugi::xml_node found = FindDescendant(element.Node(), name);
  // Takes the first text node directly inside the found element and passes over CDATA:
  // <v>a<b/>c</v> gives "a". When nothing was found the loop has no children to visit and the
  // result is empty.
  for (pugi::xml_node child : found.children()) {
    if (child.type() == pugi::node_pcdata) return DecodeLineBreakRefs(child.value(), true);
  }
  return {};
}

std::string GetCDataText(const XmlElement& element) {
  std::string out;
  for (pugi::xml_node child : element.Node().children()) {
    if (child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

std::string GetChildCData(const XmlElement& element, std::string_view name) {
  return GetCDataText(element.Wrap(FindDescendant(element.Node(), name)));
}

void SetChildCData(const XmlElement& element, std::string_view name, std::string_view text) {
  if (!element) throw Exception("SetChildCData: XML element is absent");
  // Earlier children of that name are replaced by one new child at the end. The text is read only
  // after the removal, so it must not view a value held in those children.
  RemoveChildElements(element, name);
  const XmlElement child = element.AppendChild(name);
  // A CDATA section cannot hold "]]>": each piece ends after the "]]" and the next begins with ">".
  static constexpr std::string_view kEnd = "]]>";
  // "a]]>b" becomes the sections "a]]" and ">b". The last append runs for empty text too, so the
  // child gets at least one section.
  for (;;) {
    const size_t at = text.find(kEnd);
    if (at == std::string_view::npos) break;
    child.AppendCData(text.substr(0, at + 2));
    text.remove_prefix(at + 2);
  }
  child.AppendCData(text);
}

void RemoveChildElements(const XmlElement& element, std::string_view name) {
  pugi::xml_node child = element.Node().first_child();
  while (child) {
    // Fetched before the removal, because a removed node can no longer lead to its sibling.
    const pugi::xml_node next = child.next_sibling();
    if (IsElementNamed(child, name)) element.Node().remove_child(child);
    child = next;
  }
}

// Looks a value up by name: kXml takes the markup of a direct child and ignores attributes, while
// the other kinds try the attribute first and a child element second. Null means nothing was
// found, as distinct from an empty text.
Variant ReadElementValue(const XmlElement& element, std::string_view name, XmlValueKind kind,
                         bool decode) {
  if (!element) return Variant::Null();
  if (kind == XmlValueKind::kXml) {
    const XmlElement child = FindChildElement(element, name);
    return child ? Variant(child.Xml()) : Variant::Null();
  }
  if (std::optional<std::string> attribute = element.Attribute(name))
    return Variant(DecodeLineBreakRefs(*attribute, decode));
  // The presence test looks at direct children, the value comes from any depth.
  if (!HasChildElement(element, name)) return Variant::Null();
  // In <r><a><v>1</v></a><v>2</v></r> the direct child v satisfies the presence test for r, but
  // the search in document order meets the inner one first and gives "1".
  if (kind == XmlValueKind::kText)
    return Variant(DecodeLineBreakRefs(GetDescendantText(element, name), decode));
  if (kind == XmlValueKind::kCData) {
    std::string value = GetChildCData(element, name);
    // References are plain characters inside CDATA, so decode acts on the line breaks themselves
    // here.
    return Variant(decode ? NormalizeLineBreaks(value) : std::move(value));
  }
  return Variant::Null();
}

// Handles references that are still spelled out in a value, such as those left when the parser
// turns "&amp;#10;" into "&#10;". CR references are dropped and LF references become the line
// break: "a&#13;&#10;b" gives a, CR LF, b with crlf, and a, LF, b without. Real CR and LF
// characters are left alone.
std::string DecodeLineBreakRefs(std::string_view text, bool crlf) {
  static constexpr std::string_view kCr = "&#13;";
  static constexpr std::string_view kLf = "&#10;";
  if (text.find(kCr) == std::string_view::npos && text.find(kLf) == std::string_view::npos)
    return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 5);
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with(kCr)) {
      i += kCr.size();
    } else if (rest.starts_with(kLf)) {
      out += crlf ? "\r\n" : "\n";
      i += kLf.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// ---- Node family

XmlElement NewRootNode(std::string_view name) {
  auto document = std::make_shared<pugi::xml_document>();
  // The declaration is a node of the tree, so DocumentXml writes it despite its no-declaration
  // flag.
  document->append_child(pugi::node_declaration).append_attribute("version").set_value("1.0");
  const pugi::xml_node root = document->append_child(std::string(name).c_str());
  return XmlElement(std::move(document), root);
}

XmlElement LoadRootNode(std::string_view text) {
  ParsedDocument parsed = ParseDocument(text);
  if (parsed.root) return XmlElement(std::move(parsed.document), parsed.root);
  // Well-formed input without an element raises a plain Exception; broken markup, outside text and
  // a second top element raise DomParseError with the offset.
  if (parsed.no_element) throw Exception("XML format error: root not found!");
  throw DomParseError(parsed.reason);
}

XmlElement FindChildNode(const XmlElement& node, std::string_view name) {
  // Names match without regard to case here, unlike in FindChildElement.
  return FirstChildWhere(node, [&](pugi::xml_node n) { return IsElementNamedNoCase(n, name); });
}

XmlElement GetChildNode(const XmlElement& node, std::string_view name) {
  XmlElement found = FindChildNode(node, name);
  if (!found) {
    throw Exception("XML format error: child node with name \"" + std::string(name) +
                    "\" not found");
  }
  return found;
}

// ---- Reply-text extraction

bool TryExtractVal(std::string_view text, std::string_view start_marker,
                   std::string_view end_marker, std::string& value) {
  // Cleared before the search, so a false result leaves it empty; neither the text nor the markers
  // may therefore view this string.
  value.clear();
  // An empty marker marks nothing.
  if (start_marker.empty() || end_marker.empty()) return false;
  const size_t start = text.find(start_marker);
  if (start == std::string_view::npos) return false;
  const size_t from = start + start_marker.size();
  // The search starts behind the start marker, so both markers may be the same. In
  // "<a>1</a><a>2</a>" with "<a>" and "</a>", from is 3 and end is 4, giving "1". Markers with
  // nothing between them give an empty value and true.
  const size_t end = text.find(end_marker, from);
  if (end == std::string_view::npos) return false;
  value.assign(text.substr(from, end - from));
  return true;
}

std::string ExtractVal(std::string_view text, std::string_view start_marker,
                       std::string_view end_marker) {
  std::string value;
  if (!TryExtractVal(text, start_marker, end_marker, value))
    throw Exception("XMLPr.ExtractVal:\rXML format error!");
  return value;
}

std::int32_t ExtractIntVal(std::string_view text, std::string_view start_marker,
                           std::string_view end_marker) {
  // A missing marker raises in ExtractVal, before any number is read.
  return DecimalToInt(ExtractVal(text, start_marker, end_marker));
}

}  // namespace sarnol
