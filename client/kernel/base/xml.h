// The XML helpers shared by tasks, replies and error documents. XmlElement is a reference to
// an element that keeps its document alive; the DOM-family readers match names exactly and return
// absent or empty results instead of raising, the node-family readers match names ignoring case.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/kernel/base/variant.h"
#include "client/platform/runtime/exceptions.h"

namespace sarnol {

// A text that is not well-formed XML; the message is the parser's reason and the byte offset.
class DomParseError : public Exception {
 public:
  using Exception::Exception;
  std::string ClassName() const override { return "EDOMParseError"; }
};

// A reference-counted element of an XML document, or the absent element. Copies refer to the same
// element; the document lives as long as any reference to one of its elements. Writers are const
// (the reference does not change, the document does) and raise Exception on the absent element.
// Removing an element from its document ends the use of every reference to it or its descendants.
class XmlElement {
 public:
  XmlElement() = default;

  // Wraps an element of a document that the caller shares; a node that is no element gives absent.
  XmlElement(std::shared_ptr<pugi::xml_document> document, pugi::xml_node node);

  explicit operator bool() const noexcept { return !IsNull(); }
  bool IsNull() const noexcept { return !node_; }

  std::string Name() const;

  // The attribute's text, or nothing when the element has no such attribute.
  std::optional<std::string> Attribute(std::string_view name) const;
  bool HasAttribute(std::string_view name) const;
  // Sets the attribute, adding it after the existing ones when it is new.
  void SetAttribute(std::string_view name, std::string_view value) const;
  // False when there was no such attribute (or no element).
  bool RemoveAttribute(std::string_view name) const;
  // Name and value of every attribute, in document order.
  std::vector<std::pair<std::string, std::string>> Attributes() const;

  // The text of the element: every text and CDATA section below it, concatenated in order.
  std::string Text() const;
  // Replaces every child of the element by one text node (none for the empty text).
  void SetText(std::string_view text) const;

  // Appends a new child element and returns it.
  XmlElement AppendChild(std::string_view name) const;
  // Appends a deep copy of an element, which may belong to another document, and returns the copy.
  XmlElement AppendCopy(const XmlElement& source) const;
  // Appends one CDATA section holding the text as given.
  void AppendCData(std::string_view text) const;

  std::vector<XmlElement> ChildElements() const;
  XmlElement Parent() const;
  // The next sibling that is an element, whatever its name.
  XmlElement NextSiblingElement() const;
  // The document element of the element's document.
  XmlElement DocumentElement() const;

  // The element as XML text: no declaration, no indentation; empty for the absent element.
  std::string Xml() const;
  // The whole document as XML text, with its declaration when it has one.
  std::string DocumentXml() const;

  pugi::xml_node Node() const noexcept { return node_; }
  // Another element of this element's document (absent for a node that is no element).
  XmlElement Wrap(pugi::xml_node node) const { return XmlElement(document_, node); }

  friend bool operator==(const XmlElement& a, const XmlElement& b) noexcept {
    return a.node_ == b.node_;
  }

 private:
  // Raises when the element is absent; writers have nothing to write to.
  void RequirePresent(const char* operation) const;

  std::shared_ptr<pugi::xml_document> document_;
  pugi::xml_node node_;
};

// ---- DOM family: exact names; absent arguments give absent or empty results.

// Parses the text into a new document and returns its document element. On failure: raises
// Exception ("Error loading XML:" CR LF reason) when fail_on_error is set, else returns absent.
XmlElement ElementFromText(std::string_view text, bool fail_on_error);

// The first direct child element named name; grandchildren are not searched.
XmlElement FindChildElement(const XmlElement& element, std::string_view name);
XmlElement FirstChildElement(const XmlElement& element);
// The next following sibling element with the same name; other siblings are passed over.
XmlElement NextSameNameSibling(const XmlElement& element);
bool HasChildElement(const XmlElement& element, std::string_view name);

// The first text child of the first element named name at any depth below the element, with
// "&#13;"/"&#10;" decoded to CR LF; empty when there is none.
std::string GetDescendantText(const XmlElement& element, std::string_view name);
// The CDATA sections directly below the element, concatenated; plain text is skipped.
std::string GetCDataText(const XmlElement& element);
// GetCDataText of the first element named name at any depth below the element.
std::string GetChildCData(const XmlElement& element, std::string_view name);
// Replaces the direct children named name by one new last child holding the text as CDATA
// sections, split after every "]]" of a "]]>". Raises Exception when the element is absent.
void SetChildCData(const XmlElement& element, std::string_view name, std::string_view text);
void RemoveChildElements(const XmlElement& element, std::string_view name);

enum class XmlValueKind { kText = 1, kCData = 2, kXml = 3 };

// An attribute or child value of the element as a string Variant, or Null when there is none.
// The attribute wins over a child; kXml gives the XML text of the direct child.
Variant ReadElementValue(const XmlElement& element, std::string_view name, XmlValueKind kind,
                         bool decode);

// Decodes the literal sequences "&#13;" (dropped) and "&#10;" (CR LF, or LF when crlf is clear).
std::string DecodeLineBreakRefs(std::string_view text, bool crlf);

// ---- Node family: names compared ignoring case.

// A new document with the declaration of version "1.0" and a root element named name.
XmlElement NewRootNode(std::string_view name);
// The root element of the text; raises DomParseError on bad XML and Exception
// "XML format error: root not found!" when there is no element.
XmlElement LoadRootNode(std::string_view text);
// The first direct child element whose name equals name ignoring case; absent when none.
XmlElement FindChildNode(const XmlElement& node, std::string_view name);
// As FindChildNode; raises Exception "XML format error: child node with name "<name>" not found".
XmlElement GetChildNode(const XmlElement& node, std::string_view name);

// ---- Values pulled out of reply texts without parsing them.

// The text between the first start marker and the next end marker after it; false and empty when
// either is missing or empty.
bool TryExtractVal(std::string_view text, std::string_view start_marker,
                   std::string_view end_marker, std::string& value);
// As TryExtractVal; raises Exception "XMLPr.ExtractVal:" CR "XML format error!" when it fails.
std::string ExtractVal(std::string_view text, std::string_view start_marker,
                       std::string_view end_marker);
// ExtractVal as a 32-bit integer; raises ConvertError when the value is no integer.
std::int32_t ExtractIntVal(std::string_view text, std::string_view start_marker,
                           std::string_view end_marker);

}  // namespace sarnol
