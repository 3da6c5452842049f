/*
 * Runs the XML element wrapper, its lookup and CDATA helpers, the string helpers and the base64
 * decoders on small literal inputs and compares exact results. Most XML tests parse a text into an
 * element, change or query it, and compare the serialized text or the child kinds. Tables of cases
 * name the current input through SCOPED_TRACE, so a failure shows its row. Failing calls are
 * checked by exception type and message, offsets included. The base64 tests take their valid long
 * texts from OpenSSL's encoder, which makes the expected bytes independent of the decoder under
 * test. Each test builds its own data, so their order does not matter.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <list>
#include <random>

#include "client/kernel/base/strings.h"
#include "client/kernel/base/xml.h"
#include "client/kernel/codecs/base64.h"
#include "tests/support/expect_error.h"

namespace sarnol {
namespace {

// The names of the direct children of an element, node kinds included ("#cdata", "#text").
std::vector<std::string> ChildKinds(const XmlElement& element) {
  // Element children give their tag name and other nodes a "#" mark, so one comparison checks
  // order, names and node kinds together. A tag cannot start with "#", so the two sorts do not
  // collide.
  std::vector<std::string> out;
  for (pugi::xml_node child : element.Node().children()) {
    switch (child.type()) {
      case pugi::node_element:
        out.push_back(child.name());
        break;
      case pugi::node_cdata:
        out.push_back("#cdata");
        break;
      case pugi::node_pcdata:
        out.push_back("#text");
        break;
      // Comments and other node kinds still leave an entry, so an unexpected node makes a
      // comparison fail instead of going unseen.
      default:
        out.push_back("#other");
    }
  }
  return out;
}

using Strings = std::vector<std::string>;
using testing::ExpectError;
using testing::Raised;

// Two rules pull in opposite directions here: line breaks between tags leave no nodes, while the
// CR LF inside C stays. The default parsing of pugixml would turn that CR LF into a single LF.
TEST(ElementFromText, ParsesWithoutWhiteSpaceNodesAndKeepsLineEnds) {
  const XmlElement root = ElementFromText(
      "<?xml version=\"1.0\"?>\r\n<A x=\"1\">\r\n  <B/>\r\n  <C>a\r\nb</C>\r\n</A>\r\n", true);
  ASSERT_TRUE(root);
  EXPECT_EQ(root.Name(), "A");
  EXPECT_EQ(ChildKinds(root), (Strings{"B", "C"}));
  EXPECT_EQ(root.Xml(), "<A x=\"1\"><B/><C>a\r\nb</C></A>");
}

// The offset is a zero-based position in the text. In "<A><B></A>" it is 8, the A of the wrong end
// tag; for the lone comment it is 23, the length of the text.
TEST(ElementFromText, BadTextIsAbsentOrRaisesWithTheReason) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "No document element found at offset 0"},
      {"plain words", "Text outside the document element at offset 0"},
      {"<!-- only a comment -->", "No document element found at offset 23"},
      {"<A><B></A>", "Start-end tags mismatch at offset 8"},
      {"<A><B/>", "Start-end tags mismatch at offset 6"},
      {"<A/><B/>", "Only one top level element is allowed at offset 4"},
      {"<A/>trailing", "Text outside the document element at offset 4"},
      {"<A x=1/>", "Error parsing element attribute at offset 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The flag picks how a failure is told: false gives an absent element, true raises. Both calls
    // get the same text, so the two modes must agree on what is bad.
    EXPECT_FALSE(ElementFromText(c.text, false));
    ExpectError<Exception>([&] { ElementFromText(c.text, true); },
                           std::string("Error loading XML:\r\n") + c.reason);
  }
}

// A pugi::xml_node does not own its document. The wrapper has to share ownership, or the reads
// after the inner block would touch a document destroyed together with root.
TEST(XmlElement, ElementsKeepTheirDocumentAlive) {
  XmlElement child;
  {
    const XmlElement root = ElementFromText("<A><B k=\"v\"><C/></B></A>", true);
    child = FindChildElement(root, "B");
  }
  ASSERT_TRUE(child);
  EXPECT_EQ(child.Attribute("k"), "v");
  // The parent has no handle left at this point, yet navigation upwards from the child must still
  // reach it.
  EXPECT_EQ(child.Parent().Name(), "A");
  EXPECT_EQ(child.DocumentElement().Xml(), "<A><B k=\"v\"><C/></B></A>");
}

TEST(XmlElement, BuildsTasksAndWritesTheirText) {
  // The handle is const, but the setters work: constness covers the handle, not the document it
  // points to.
  const XmlElement task = ElementFromText("<TASK/>", true);
  task.SetAttribute("action", "get_file");
  // The line break must be written as character references, because an XML reader turns literal
  // breaks inside an attribute value into blanks. That would break the round trip below.
  task.SetAttribute("name", "a<b>&\"c\"\r\n");
  task.SetAttribute("action", "compare_files");  // replaced in place, not added again
  const XmlElement item = task.AppendChild("ITEM");
  item.SetText("x < y & z");
  task.AppendCData("raw <text>");
  EXPECT_EQ(task.Xml(),
            "<TASK action=\"compare_files\" name=\"a&lt;b>&amp;&quot;c&quot;&#13;&#10;\">"
            "<ITEM>x &lt; y &amp; z</ITEM><![CDATA[raw <text>]]></TASK>");
  // Text() joins the text of nested elements and CDATA sections in document order, with nothing
  // between them: "x < y & z" from ITEM, then "raw <text>".
  EXPECT_EQ(task.Text(), "x < y & zraw <text>");

  // Read back, every value is what was written.
  const XmlElement again = ElementFromText(task.Xml(), true);
  EXPECT_EQ(again.Attribute("name"), "a<b>&\"c\"\r\n");
  // Three SetAttribute calls left two attributes, since the second "action" took the place of the
  // first.
  EXPECT_EQ(again.Attributes().size(), 2u);
  EXPECT_EQ(FindChildElement(again, "ITEM").Text(), "x < y & z");
  EXPECT_TRUE(again.RemoveAttribute("name"));
  EXPECT_FALSE(again.HasAttribute("name"));
  // A missing attribute reads as nullopt, which callers can tell from an attribute that is present
  // but empty.
  EXPECT_EQ(again.Attribute("name"), std::nullopt);
}

// The source document ends with the inner block, so the copy has to be a deep one that belongs to
// the target's document, CDATA section included.
TEST(XmlElement, AppendCopyTakesElementsFromAnotherDocument) {
  const XmlElement target = NewRootNode("RESULT");
  {
    const XmlElement source = ElementFromText("<ROW id=\"1\"><![CDATA[x]]></ROW>", true);
    const XmlElement copy = target.AppendCopy(source);
    EXPECT_EQ(copy.Parent(), target);
  }
  EXPECT_EQ(target.Xml(), "<RESULT><ROW id=\"1\"><![CDATA[x]]></ROW></RESULT>");
  // Xml() writes the element alone; DocumentXml() adds the declaration that NewRootNode put into
  // the document.
  EXPECT_EQ(target.DocumentXml(),
            "<?xml version=\"1.0\"?><RESULT><ROW id=\"1\"><![CDATA[x]]></ROW></RESULT>");
}

// Readers treat an absent element as empty, while writers raise, because a silently dropped change
// would be lost data. The message begins with the function that was called.
TEST(XmlElement, WritersRefuseTheAbsentElement) {
  const XmlElement absent;
  EXPECT_EQ(absent.Xml(), "");
  EXPECT_EQ(absent.Text(), "");
  ExpectError<Exception>([&] { absent.AppendChild("X"); }, "AppendChild: XML element is absent");
  ExpectError<Exception>([&] { absent.SetAttribute("a", "b"); },
                         "SetAttribute: XML element is absent");
  ExpectError<Exception>([&] { SetChildCData(absent, "MESSAGE", "text"); },
                         "SetChildCData: XML element is absent");
}

TEST(DomFamily, NamesMatchExactlyAndOnlyDirectChildren) {
  const XmlElement root = ElementFromText(
      "<R>text<!--c--><a/><Item n=\"1\"/><x><item/></x><item n=\"2\"/><b/>"
      "<item n=\"3\"/></R>",
      true);
  // Two near misses come first: "Item" differs in case, and the "item" inside x is a grandchild.
  // The first match is therefore n="2".
  EXPECT_EQ(FindChildElement(root, "item").Attribute("n"), "2");
  EXPECT_FALSE(FindChildElement(root, "ITEM"));
  EXPECT_FALSE(FindChildElement(FindChildElement(root, "a"), "item"));
  // A lookup in an absent element gives an absent element again, so lookups can be chained and
  // tested once at the end.
  EXPECT_FALSE(FindChildElement(XmlElement(), "item"));
  // The text and the comment before <a/> are passed over, as they are not elements.
  EXPECT_EQ(FirstChildElement(root).Name(), "a");
  EXPECT_FALSE(FirstChildElement(FindChildElement(root, "a")));
  EXPECT_TRUE(HasChildElement(root, "x"));
  EXPECT_FALSE(HasChildElement(root, "X"));

  // Siblings of the same name, other names passed over.
  std::vector<std::string> seen;
  // The loop ends when the sibling search gives an absent element, which converts to false. From
  // n="2" it steps over b to n="3" and then stops.
  for (XmlElement e = FindChildElement(root, "item"); e; e = NextSameNameSibling(e))
    seen.push_back(*e.Attribute("n"));
  EXPECT_EQ(seen, (Strings{"2", "3"}));
  EXPECT_FALSE(NextSameNameSibling(XmlElement()));
  EXPECT_EQ(FirstChildElement(root).NextSiblingElement().Name(), "Item");
  // Counted are a, Item, x, both direct item elements and b. The text, the comment and the item
  // inside x are not.
  EXPECT_EQ(root.ChildElements().size(), 6u);
}

// Ignoring case has to cover letters beyond ASCII, as the Cyrillic name shows. The result carries
// the name as written in the document, not as asked for.
TEST(NodeFamily, NamesMatchIgnoringCase) {
  const XmlElement root = LoadRootNode("<Reply><JOB_STATUS v=\"1\"/><Данные/></Reply>");
  EXPECT_EQ(FindChildNode(root, "job_status").Attribute("v"), "1");
  EXPECT_EQ(GetChildNode(root, "ДАННЫЕ").Name(), "Данные");
  // The whole name must match; "job" is merely the start of JOB_STATUS.
  EXPECT_FALSE(FindChildNode(root, "job"));
  // GetChildNode raises where FindChildNode gives an absent element, so the first suits required
  // nodes and the second optional ones.
  ExpectError<Exception>([&] { GetChildNode(root, "session_id"); },
                         "XML format error: child node with name \"session_id\" not found");
}

TEST(NodeFamily, LoadRootNodeErrors) {
  // Texts without any element, be they empty, blank or a lone comment, share one message without
  // an offset.
  for (const char* text : {"", "   ", "<!-- nothing -->"}) {
    SCOPED_TRACE(text);
    ExpectError<Exception>([&] { LoadRootNode(text); }, "XML format error: root not found!");
  }
  // Malformed text raises DomParseError with the bare reason, without the "Error loading XML:"
  // prefix that ElementFromText puts before it.
  ExpectError<DomParseError>([] { LoadRootNode("<a><b></a>"); },
                             "Start-end tags mismatch at offset 8");
  ExpectError<DomParseError>([] { LoadRootNode("<a/><b/>"); },
                             "Only one top level element is allowed at offset 4");
}

TEST(NodeFamily, NewRootNodeWritesTheDeclaration) {
  const XmlElement root = NewRootNode("LOGIN");
  root.SetAttribute("user", "nobody");
  EXPECT_EQ(root.Xml(), "<LOGIN user=\"nobody\"/>");
  EXPECT_EQ(root.DocumentXml(), "<?xml version=\"1.0\"?><LOGIN user=\"nobody\"/>");
}

TEST(CData, ReadsOnlyCDataSections) {
  const XmlElement root = ElementFromText(
      "<E><MESSAGE>plain</MESSAGE><X><ALTERMSG><![CDATA[one]]>mid<![CDATA[ two]]></ALTERMSG></X>"
      "<ALTERMSG><![CDATA[later]]></ALTERMSG><BLANK><![CDATA[  ]]></BLANK></E>",
      true);
  // Ordinary text does not count as CDATA, so MESSAGE reads as empty although it has content.
  EXPECT_EQ(GetChildCData(root, "MESSAGE"), "");
  // The search goes below direct children: the ALTERMSG inside X comes before the direct one. Its
  // two sections are joined and the "mid" between them is left out.
  EXPECT_EQ(GetChildCData(root, "ALTERMSG"), "one two");  // the first in document order
  EXPECT_EQ(GetChildCData(root, "BLANK"), "  ");
  // A missing element gives the same empty string as one without CDATA; callers that need the
  // difference must look the element up.
  EXPECT_EQ(GetChildCData(root, "NONE"), "");
  EXPECT_EQ(GetCDataText(XmlElement()), "");
}

TEST(CData, SetChildCDataSplitsEndMarkersAndReplacesOldChildren) {
  const XmlElement root = ElementFromText("<E><M><![CDATA[old]]></M><K/><M>older</M></E>", true);
  // A CDATA section cannot contain "]]>", so each marker is cut before its ">". The three markers
  // here give four sections: "a]]", ">b]]]", ">c\r\nd]]" and ">".
  const std::string text = "a]]>b]]]>c\r\nd]]>";
  SetChildCData(root, "M", text);
  // Both old M elements are gone, the one behind K too, and the new one is appended at the end.
  // Hence K now comes first.
  EXPECT_EQ(ChildKinds(root), (Strings{"K", "M"}));
  const XmlElement m = FindChildElement(root, "M");
  EXPECT_EQ(ChildKinds(m), (Strings{"#cdata", "#cdata", "#cdata", "#cdata"}));
  EXPECT_EQ(m.Node().first_child().value(), std::string("a]]"));
  EXPECT_EQ(GetCDataText(m), text);
  // Through the document's text and back, line ends included.
  EXPECT_EQ(GetChildCData(ElementFromText(root.Xml(), true), "M"), text);

  SetChildCData(root, "EMPTY", "");
  // An empty text still gets one empty section, so the element is written with a CDATA child
  // rather than as a bare tag.
  EXPECT_EQ(ChildKinds(FindChildElement(root, "EMPTY")), (Strings{"#cdata"}));
  EXPECT_EQ(root.Xml().substr(root.Xml().find("<EMPTY>")), "<EMPTY><![CDATA[]]></EMPTY></E>");

  RemoveChildElements(root, "M");
  EXPECT_EQ(ChildKinds(root), (Strings{"K", "EMPTY"}));
}

TEST(DescendantText, FirstTextChildAtAnyDepthWithLineBreakRefsDecoded) {
  // The parser turns "&amp;#13;" into the literal characters "&#13;", and it is these that
  // GetDescendantText decodes in a second step.
  const XmlElement root = ElementFromText(
      "<R><A><NOTE><![CDATA[cdata]]>one&amp;#13;&amp;#10;two<b/>three</NOTE></A>"
      "<NOTE>second</NOTE><EMPTY><![CDATA[x]]></EMPTY></R>",
      true);
  // The first NOTE in document order wins, though it lies deeper. Of its children the CDATA is
  // skipped and the first text is taken, so "three" after <b/> is left out.
  EXPECT_EQ(GetDescendantText(root, "NOTE"), "one\r\ntwo");
  EXPECT_EQ(GetDescendantText(root, "EMPTY"), "");
  EXPECT_EQ(GetDescendantText(root, "MISSING"), "");
  EXPECT_EQ(GetDescendantText(root, "R"), "");  // the element itself is not below itself
}

TEST(ReadElementValue, AttributeThenChildByKind) {
  const XmlElement root = ElementFromText(
      "<R name=\"attr&amp;#10;x\" both=\"from attribute\">"
      "<both>from child</both>"
      "<deep><text>deep</text></deep><text>direct</text>"
      "<cdata><![CDATA[l1\nl2\r\nl3]]></cdata>"
      "<xml a=\"1\"><i/></xml>"
      "<sub><only/></sub></R>",
      true);
  // An attribute wins over a child, except for kXml, which needs an element: "name" is Null there.
  // "only" is Null because it is a grandchild, while "cdata" read as text is an empty text, since
  // the child does exist.
  const struct {
    const char* name;
    XmlValueKind kind;
    // The flag decides the form of line breaks: the reference in "name" is decoded either way, to
    // CR LF when true and to LF when false. In CDATA, true also completes a lone LF to CR LF.
    bool decode;
    Variant expected;
  } cases[] = {
      {"name", XmlValueKind::kText, true, Variant("attr\r\nx")},
      {"name", XmlValueKind::kText, false, Variant("attr\nx")},
      {"name", XmlValueKind::kCData, false, Variant("attr\nx")},
      {"both", XmlValueKind::kText, true, Variant("from attribute")},
      // The presence test is on direct children, the value the first at any depth.
      {"text", XmlValueKind::kText, false, Variant("deep")},
      {"cdata", XmlValueKind::kCData, true, Variant("l1\r\nl2\r\nl3")},
      {"cdata", XmlValueKind::kCData, false, Variant("l1\nl2\r\nl3")},
      {"cdata", XmlValueKind::kText, true, Variant("")},
      {"xml", XmlValueKind::kXml, false, Variant("<xml a=\"1\"><i/></xml>")},
      {"name", XmlValueKind::kXml, false, Variant::Null()},
      {"only", XmlValueKind::kText, false, Variant::Null()},
      {"missing", XmlValueKind::kCData, true, Variant::Null()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(static_cast<int>(c.kind)));
    const Variant value = ReadElementValue(root, c.name, c.kind, c.decode);
    // The type is compared as well, so that Null and an empty text count as different results.
    EXPECT_EQ(value.Type(), c.expected.Type());
    EXPECT_EQ(value.ToString(), c.expected.ToString());
  }
  EXPECT_TRUE(ReadElementValue(XmlElement(), "x", XmlValueKind::kText, true).IsNull());
}

TEST(DecodeLineBreakRefs, Cases) {
  // "&#10;" becomes the chosen line break and "&#13;" is dropped, so the pair gives one break. A
  // reference without its semicolon and other entities such as "&amp;" stay. Output is not scanned
  // again: in "&#1&#10;0;" the pieces around the break form no new reference.
  const struct {
    const char* text;
    bool crlf;
    const char* expected;
  } cases[] = {
      {"", true, ""},
      {"plain & simple", true, "plain & simple"},
      {"a&#13;&#10;b", true, "a\r\nb"},
      {"a&#13;&#10;b", false, "a\nb"},
      {"&#10;&#10;", false, "\n\n"},
      {"a&#13;b", true, "ab"},
      {"x&#10", true, "x&#10"},
      {"&#1&#10;0;", true, "&#1\r\n0;"},
      {"&amp;#10;&#10;", false, "&amp;#10;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeLineBreakRefs(c.text, c.crlf), c.expected);
  }
}

TEST(ExtractVal, FindsTheValueBetweenMarkers) {
  const std::string reply = "<JOB job_id=\"42\" state=\"\" n=\"x1\"/>";
  // The old content makes it visible that the output is overwritten, with an empty string when
  // nothing is found.
  std::string value = "stale";
  EXPECT_TRUE(TryExtractVal(reply, "job_id=\"", "\"", value));
  EXPECT_EQ(value, "42");
  // An empty value between the markers is a success; only the return value tells it from a missing
  // marker.
  EXPECT_TRUE(TryExtractVal(reply, "state=\"", "\"", value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(TryExtractVal(reply, "missing=\"", "\"", value));
  EXPECT_EQ(value, "");
  value = "stale";
  // The end marker only before the start marker.
  EXPECT_FALSE(TryExtractVal("b] [a", "[a", "]", value));
  EXPECT_EQ(value, "");
  // An empty marker would match at any position, so it is refused instead of giving an arbitrary
  // piece.
  EXPECT_FALSE(TryExtractVal(reply, "", "\"", value));
  EXPECT_FALSE(TryExtractVal(reply, "job_id=\"", "", value));
  EXPECT_EQ(ExtractIntVal(reply, "job_id=\"", "\""), 42);

  ExpectError<Exception>([&] { ExtractVal(reply, "session=\"", "\""); },
                         "XMLPr.ExtractVal:\rXML format error!");
  ExpectError<ConvertError>([&] { ExtractIntVal(reply, "n=\"", "\""); },
                            "\"x1\" не является целым числом");
  // A decimal integer only: the hexadecimal forms of the platform's conversion are no numbers.
  EXPECT_EQ(ExtractIntVal("<R n=\"-5\"/>", "n=\"", "\""), -5);
  // Besides the hexadecimal forms, an empty value and a number beyond the 32-bit range raise; the
  // latter must not wrap round to some other number.
  for (const char* number : {"$10", "0x1A", "", "99999999999"}) {
    ExpectError<ConvertError>(
        [&] { ExtractIntVal(std::string("<R n=\"") + number + "\"/>", "n=\"", "\""); },
        std::string("\"") + number + "\" не является целым числом");
  }
}

TEST(StringOps, JoinAndAppend) {
  EXPECT_EQ(JoinStrings({}, ","), "");
  // The separator is written only once the result holds something, so leading empty items vanish
  // while later ones keep their place: "", "a", "", "b" gives "a,,b".
  EXPECT_EQ(JoinStrings({"", "a", "", "b"}, ","), "a,,b");
  EXPECT_EQ(JoinStrings({"", ""}, ";"), "");
  EXPECT_EQ(JoinStrings({"x", "", ""}, ", "), "x, , ");
  std::vector<std::string> items;
  AppendToArray(items, "one");
  AppendToArray(items, "");
  EXPECT_EQ(items, (Strings{"one", ""}));
  EXPECT_EQ(StringsToArray(std::list<std::string>{"a", "b"}), (Strings{"a", "b"}));
}

TEST(StringOps, SearchAndReplace) {
  const Strings names = {"Main", "клиент", "main"};
  // "main" at index 2 matches as well, but the first match is returned.
  EXPECT_EQ(IndexOfText(names, "MAIN"), 0);
  // The overloads take the list and the text in either order with the same result.
  EXPECT_EQ(IndexOfText("КЛИЕНТ", names), 1);
  EXPECT_EQ(IndexOfText(names, "other"), -1);
  EXPECT_EQ(IndexOfText(Strings{}, ""), -1);

  EXPECT_TRUE(StartsWithStr("QEL-0042", "QEL-"));
  EXPECT_TRUE(StartsWithStr("x", ""));
  EXPECT_FALSE(StartsWithStr("qel-0042", "QEL-"));
  EXPECT_FALSE(StartsWithStr("QE", "QEL-"));
  EXPECT_TRUE(StartsWithStrLocale("Ошибка сервера", "Ошибка"));
  // The locale variant still tells upper case from lower case.
  EXPECT_FALSE(StartsWithStrLocale("ошибка сервера", "Ошибка"));
  EXPECT_FALSE(StartsWithStrLocale("Ош", "Ошибка"));

  // Replacement text is not searched again; otherwise this call would not end. For the same reason
  // "aaaa" with "aa" to "a" gives "aa", not "a".
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("abcabc", "abc", ""), "");
  EXPECT_EQ(ReplaceAll("xAx", "a", "b"), "xAx");
  EXPECT_EQ(ReplaceAll("aaaa", "aa", "a"), "aa");
  // An empty search text leaves the input as it is.
  EXPECT_EQ(ReplaceAll("text", "", "z"), "text");
}

TEST(StringOps, SplitDelimitedKeepsEveryPiece) {
  // An empty text has no pieces, yet a lone comma has two empty ones. Blanks and quotes have no
  // special meaning, so "c,d" in quotes is cut at its comma.
  const struct {
    const char* text;
    Strings pieces;
  } cases[] = {
      {"", {}},
      {"   ", {"   "}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {" a , \"b\",\"c,d\"", {" a ", " \"b\"", "\"c", "d\""}},
      {"*.exe,*.dll,,", {"*.exe", "*.dll", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitDelimited(c.text, ','), c.pieces);
  }
  EXPECT_EQ(SplitDelimited("a;b,c", ';'), (Strings{"a", "b,c"}));
}

TEST(StringOps, NormalizeLineBreaks) {
  // An LF gets a CR only if none stands directly before it, which makes a second pass change
  // nothing. A CR without LF stays, so "\r\r\n" is already in its final form.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"no breaks\r", "no breaks\r"},
      {"\nstart", "\r\nstart"},
      {"a\r\nb\nc\n", "a\r\nb\r\nc\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"\r\r\n", "\r\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(NormalizeLineBreaks(c.text), c.expected);
  }
}

std::string Encode(const std::vector<std::uint8_t>& bytes) {
  // Each group of up to 3 bytes takes 4 characters, and EVP_EncodeBlock also writes a closing NUL,
  // hence the extra one. For 4 bytes that is 4 * 2 + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off.
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(Base64ToBytes, DecodesWhatOpenSslEncodes) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // The sizes cover each remainder modulo 3, thus each form of padding. 57 bytes make exactly 76
  // characters, one full line.
  for (size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 57u, 100u, 1000u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string text = Encode(bytes);
    EXPECT_EQ(Base64ToBytes(text), bytes);
    // Divided into lines of 76 characters, CR LF or LF alone, with a final line end.
    std::string lines;
    // Lines alternate: i = 0 ends in CR LF, i = 76 in LF alone, i = 152 in CR LF again.
    for (size_t i = 0; i < text.size(); i += 76)
      lines += text.substr(i, 76) + (i % 152 ? "\n" : "\r\n");
    EXPECT_EQ(Base64ToBytes(lines), bytes);
  }
}

TEST(Base64ToBytes, PaddingAndBadText) {
  using Bytes = std::vector<std::uint8_t>;
  // Missing padding is accepted when the remaining characters hold whole bytes: two give one byte,
  // three give two.
  EXPECT_EQ(Base64ToBytes("QQ"), (Bytes{'A'}));
  EXPECT_EQ(Base64ToBytes("QUI"), (Bytes{'A', 'B'}));
  EXPECT_EQ(Base64ToBytes("QUI=\r\n"), (Bytes{'A', 'B'}));
  EXPECT_EQ(Base64ToBytes("QU JD\tRA =="), (Bytes{'A', 'B', 'C', 'D'}));
  // A blank inside a group of a long line, and a line that ends inside a group.
  const std::string long_line = std::string(1000, 'Q');
  // The 1000 characters are 250 whole groups, so the blank falls after the first character of the
  // next group.
  EXPECT_EQ(Base64ToBytes(long_line + "Q UJD" + long_line),
            Base64ToBytes(long_line + "QUJD" + long_line));
  EXPECT_EQ(Base64ToBytes("QUJDR\r\nA==\n"), (Bytes{'A', 'B', 'C', 'D'}));
  // Offsets count the raw text, blanks and line breaks included: the vertical tab in the last row
  // is at 8, after "QUJD", CR LF and "QU". A single leftover character holds 6 bits, less than a
  // byte, so "QUJDR" fails at its end, 5.
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"QUJD*", "Invalid base64 text at offset 4"},
      {"QUJDR", "Invalid base64 text at offset 5"},
      {"QUJD=", "Invalid base64 text at offset 4"},
      {"QQ===", "Invalid base64 text at offset 4"},
      {"QQ==QQ==", "Invalid base64 text at offset 4"},
      {"QUI=x", "Invalid base64 text at offset 4"},
      {"Q\xD0\x90", "Invalid base64 text at offset 1"},
      {"QU=D", "Invalid base64 text at offset 3"},
      {"QUJD-", "Invalid base64 text at offset 4"},
      {"QUJD-QUJD", "Invalid base64 text at offset 4"},
      {"QUJD\r\nQU\x0BD", "Invalid base64 text at offset 8"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    ExpectError<ConvertError>([&] { Base64ToBytes(c.text); }, c.message);
  }
  // The bad character sits behind a long valid run, so the offset must stay exact however the
  // decoder steps through the text.
  ExpectError<ConvertError>(
      [&] { Base64ToBytes(std::string(4000, 'Q') + "*" + std::string(3, 'Q')); },
      "Invalid base64 text at offset 4000");
}

TEST(Base64ToSink, PiecesDecodeAsTheWholeTextDoes) {
  std::mt19937 random(11);
  std::vector<std::uint8_t> bytes(3000);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  const std::string text = Encode(bytes);
  std::string lines;
  for (size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
  const std::string texts[] = {
      text, lines, "QQ", "QUI=\r\n", "QU JD\tRA ==", "QUJDR\r\nA==\n",
      // Bad texts fail at the same offset, after the pieces before them reached the sink.
      "QUJD*", "QUJDR", "QUJD=", "QQ===", "QQ==QQ==", "QUI=x", "QU=D", "QUJD-QUJD",
      "QUJD\r\nQU\x0BD", lines + "*"};
  for (const std::string& t : texts) {
    // With CR LF the lines are 78 characters long, so pieces of 76 drift against them and cut
    // groups apart. 65536 exceeds each text here and gives a single piece.
    for (size_t piece : {4u, 8u, 76u, 65536u}) {
      SCOPED_TRACE(t.substr(0, 20) + " in pieces of " + std::to_string(piece));
      std::vector<std::uint8_t> whole;
      const std::string whole_error = Raised([&] { whole = Base64ToBytes(t); });
      std::vector<std::uint8_t> pieces;
      size_t calls = 0;
      const std::string pieces_error = Raised([&] {
        Base64ToSink(
            t,
            [&](const std::uint8_t* data, size_t count) {
              ++calls;
              pieces.insert(pieces.end(), data, data + count);
            },
            piece);
      });
      // The messages contain the offset, so it must count from the start of the whole text and not
      // from the current piece.
      EXPECT_EQ(pieces_error, whole_error);
      // After an error the bytes are not compared: the sink may already hold those decoded before
      // the fault, while whole was not assigned.
      if (whole_error == "no error") {
        EXPECT_EQ(pieces, whole);
      }
      // Each piece is handed on as soon as it is decoded, not the whole text at the end.
      if (t == lines && piece == 76) {
        // 4000 characters in 53 lines with CR LF are 4106, which makes about 54 pieces of 76.
        EXPECT_GT(calls, 50u);
      }
    }
  }
}

}  // namespace
}  // namespace sarnol
