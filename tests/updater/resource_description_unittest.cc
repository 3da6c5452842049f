/*
 * Checks how a resource description is turned into a selection and a list of masks, and which
 * updater settings a server reply changes. The first tests only build or take description text,
 * parse it and compare names. The later ones share the process-wide UpdaterParams, filled either
 * by handing over a parsed reply directly or by a real request through NServer() on a scripted
 * transport. There the session has to be initialised and opened, and the answer queued, before the
 * request is made.
 */
#include "client/updater/2_description/resource_description.h"

#include <gtest/gtest.h>

#include "client/kernel/base/en_error.h"
#include "client/kernel/session/n_server.h"
#include "client/platform/runtime/exceptions.h"
#include "tests/kernel/support/scripted_session.h"
#include "tests/support/expect_error.h"
#include "tests/support/private_registry.h"
#include "tests/updater/updater_fixture.h"

namespace sarnol {
namespace {

using testing::ExpectError;

using Names = std::vector<std::string>;

// A description with one resource per entry: name, REQUIRED value (nullptr: none), masks.
struct Res {
  const char* name;
  const char* required;
  Names paths;
};
// Builds the nested form the tested functions expect: an outer RESOURCE wraps the entries, and an
// outer ITEM wraps the masks of each. Values go in unescaped, so they must not hold quotes,
// ampersands or angle brackets. An entry {"A", "1", {"x"}} becomes RESOURCE NAME="A" CAPTION="c"
// REQUIRED="1" with one inner ITEM PATH="x".
std::string Description(const std::vector<Res>& resources) {
  std::string text = "<RESOURCELIST CAPTION=\"x\"><RESOURCE>";
  for (const Res& r : resources) {
    text += std::string("<RESOURCE NAME=\"") + r.name + "\" CAPTION=\"c\"";
    // With nullptr the attribute is absent altogether, which is a different input from
    // REQUIRED="0".
    if (r.required) text += std::string(" REQUIRED=\"") + r.required + "\"";
    text += "><ITEM>";
    // The marker "<no path>" gives an ITEM without PATH, while an empty string would give PATH="".
    for (const std::string& p : r.paths)
      text += p == "<no path>" ? "<ITEM/>" : "<ITEM PATH=\"" + p + "\"/>";
    text += "</ITEM></RESOURCE>";
  }
  return text + "</RESOURCE></RESOURCELIST>";
}

TEST(ResourceDescription, BuiltInDescriptionListsTheThreeResourcesOnOneLine) {
  const std::string text = DefaultResourceDescription();
  EXPECT_EQ(text.find_first_of("\r\n\t"), std::string::npos);
  const XmlElement root = ElementFromText(text, true);
  EXPECT_EQ(root.Name(), "RESOURCELIST");
  EXPECT_EQ(root.Attribute("CAPTION"), "Список ресурсов");
  EXPECT_EQ(SelectResources(root, {}), Names{"CLIENT"});
  EXPECT_EQ(SelectResources(root, {"ini"}), (Names{"INI", "CLIENT"}));
  // UPDATER is accepted here when named, although SelectResources never puts it in a selection.
  EXPECT_EQ(
      CollectResourceMasks({"INI", "UPDATER", "CLIENT"}, root),
      (Names{"*.INI", "UPDATER.EXE", "MAINCONTROLLER.EXE", "*.OCX", "KILLCACHE.BAT", "*.BPL"}));
  // The inner FindChildElement reaches the wrapper, the outer one its first entry, and two sibling
  // steps lead to the third. The checks below therefore depend on CLIENT staying third.
  const XmlElement client = NextSameNameSibling(
      NextSameNameSibling(FindChildElement(FindChildElement(root, "RESOURCE"), "RESOURCE")));
  EXPECT_EQ(client.Attribute("CAPTION"), "Клиентское приложение");
  EXPECT_EQ(client.Attribute("REQUIRED"), "1");
}

// Each case gives the described resources, the names chosen earlier and the selection expected
// from both. The result follows the description, not the earlier choice: with INI optional and
// CLIENT required, choosing INI gives INI, CLIENT.
TEST(ResourceDescription, SelectionKeepsRequiredAndChosenResourcesInDescriptionOrder) {
  struct Case {
    const char* what;
    std::vector<Res> resources;
    Names old_selection;
    Names selection;
  } cases[] = {
      {"optional INI chosen before required CLIENT",
       {{"INI", "0", {}}, {"CLIENT", "1", {}}},
       {"INI"},
       {"INI", "CLIENT"}},
      {"choice matched ignoring case, written as described",
       {{"INI", "0", {}}, {"CLIENT", "0", {}}},
       {"client"},
       {"CLIENT"}},
      {"UPDATER never, Updater like any other",
       {{"UPDATER", "1", {}}, {"Updater", "1", {}}},
       {"UPDATER"},
       {"Updater"}},
      {"REQUIRED other than exactly 1 is optional",
       {{"A", "yes", {}}, {"B", nullptr, {}}, {"C", " 1", {}}},
       {},
       {}},
      {"a resource that disappeared leaves the selection",
       {{"CLIENT", "1", {}}},
       {"GONE", "CLIENT"},
       {"CLIENT"}},
      {"no resource entries", {}, {"CLIENT"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SelectResources(ElementFromText(Description(c.resources), true), c.old_selection),
              c.selection);
  }
}

TEST(ResourceDescription, MasksComeOnceInDescriptionOrder) {
  const XmlElement root =
      ElementFromText(Description({{"A", "1", {"*.OCX", "a.dll"}},
                                   {"B", "0", {"<no path>", "*.ocx", "b\\*.fr3"}},
                                   {"C", "1", {"c.exe"}}}),
                      true);
  // Resource names match ignoring case and their order in the call does not matter: A comes before
  // B as described. The item without PATH yields an empty mask, and "*.ocx" is dropped because
  // "*.OCX" was already taken, leaving four masks out of five items.
  EXPECT_EQ(CollectResourceMasks({"b", "a"}, root), (Names{"*.OCX", "a.dll", "", "b\\*.fr3"}));
  EXPECT_EQ(CollectResourceMasks({"C"}, root), (Names{"c.exe"}));
  EXPECT_EQ(CollectResourceMasks({}, root), Names{});
  // Elements of other names are passed over wherever they stand.
  const XmlElement mixed = ElementFromText(
      "<L><X/><RESOURCE><NOTE/><RESOURCE NAME='A'><ITEM><ITEM PATH='1'/><NOTE PATH='2'/>"
      "<ITEM PATH='3'/></ITEM></RESOURCE><NOTE NAME='A'/><RESOURCE NAME='A'><ITEM>"
      "<ITEM PATH='4'/></ITEM></RESOURCE></RESOURCE></L>",
      true);
  EXPECT_EQ(CollectResourceMasks({"A"}, mixed), (Names{"1", "3", "4"}));
}

// The updater's settings live in the registry: each test has one of its own, made first.
class ResourceReplyTest : private testing::PrivateRegistry, public testing::UpdaterTest {
 protected:
  // Needs no session, since the reply is parsed here and handed over as if it had just arrived.
  void Process(const std::string& reply) {
    ProcessResourceDescriptionReply(ElementFromText(reply, true));
  }
};

TEST_F(ResourceReplyTest, ReplyStoresEverySetting) {
  UpdaterParams->SetResList("INI");
  // The line break in the description is escaped twice, so parsing the reply leaves character
  // references that must be decoded again to give the stored CR LF. The one in update_server_ini
  // is escaped once.
  Process(
      "<REPLY client_resource_description='&lt;RESOURCELIST&gt;&amp;#13;&amp;#10;&lt;RESOURCE&gt;"
      "&lt;RESOURCE NAME=\"INI\" REQUIRED=\"0\"/&gt;&lt;RESOURCE NAME=\"CLIENT\" "
      "REQUIRED=\"1\"/&gt;&lt;/RESOURCE&gt;&lt;/RESOURCELIST&gt;' client_update_type_default='2' "
      "client_share_folder='\\\\srv\\ClientUpdater' client_pathes_list='a;b' "
      "update_server_ini='[SERVER]&#13;&#10;Host=x'/>");
  EXPECT_EQ(UpdaterParams->ResDescription(),
            "<RESOURCELIST>\r\n<RESOURCE><RESOURCE NAME=\"INI\" REQUIRED=\"0\"/><RESOURCE "
            "NAME=\"CLIENT\" REQUIRED=\"1\"/></RESOURCE></RESOURCELIST>");
  // INI is optional and stays because it was chosen above; CLIENT joins as required.
  EXPECT_EQ(UpdaterParams->ResList(), "INI;CLIENT");
  EXPECT_EQ(UpdaterParams->ServerUpdateKind(), 2);
  EXPECT_TRUE(UpdaterParams->isTakedServer());
  EXPECT_EQ(UpdaterParams->UpdateKind(), 2);
  EXPECT_EQ(UpdaterParams->Path(), "\\\\srv\\ClientUpdater");
  EXPECT_EQ(UpdaterParams->ExPathes(), "a;b");
  EXPECT_EQ(UpdaterParams->UpdateServerIni(), "[SERVER]\r\nHost=x");

  // Written at once: a fresh load reads the same.
  TUpdaterParams reloaded;
  reloaded.Load();
  EXPECT_EQ(reloaded.ResList(), "INI;CLIENT");
  EXPECT_EQ(reloaded.Path(), "\\\\srv\\ClientUpdater");
  // Unlike the settings, the mark that the server's values were taken does not come back with a
  // load.
  EXPECT_FALSE(reloaded.isTakedServer());
}

TEST_F(ResourceReplyTest, MissingOrBrokenAttributesKeepWhatIsStored) {
  UpdaterParams->SetResList("INI");
  UpdaterParams->SetPath("\\\\old\\share");
  UpdaterParams->SetExPathes("x;y");
  UpdaterParams->SetUpdateServerIni("[A]");
  const std::string description = UpdaterParams->ResDescription();
  for (const char* reply : {"<REPLY/>", "<REPLY client_resource_description='&lt;RESOURCELIST'/>",
                            "<REPLY client_resource_description='' client_share_folder=''/>"}) {
    SCOPED_TRACE(reply);
    // Set again in each round, because a reply without update_server_ini empties this setting
    // while the others keep their values.
    UpdaterParams->SetUpdateServerIni("[A]");
    Process(reply);
    EXPECT_EQ(UpdaterParams->ResDescription(), description);
    EXPECT_EQ(UpdaterParams->ResList(), "INI");
    EXPECT_EQ(UpdaterParams->Path(), "\\\\old\\share");
    EXPECT_EQ(UpdaterParams->ExPathes(), "x;y");
    EXPECT_EQ(UpdaterParams->UpdateServerIni(), "");
    EXPECT_FALSE(UpdaterParams->isTakedServer());
  }
}

// Pins the order of storing: description and resource list first, then the update kind, then the
// folder. The word "two" raises in the middle, so the list has already changed from INI to A while
// the path is still empty.
TEST_F(ResourceReplyTest, UpdateKindThatIsNoNumberFailsAfterTheDescriptionWasStored) {
  UpdaterParams->SetResList("INI");
  ExpectError<ConvertError>(
      [&] {
        Process(
            "<REPLY client_resource_description='&lt;L&gt;&lt;RESOURCE&gt;&lt;RESOURCE "
            "NAME=\"A\" REQUIRED=\"1\"/&gt;&lt;/RESOURCE&gt;&lt;/L&gt;' "
            "client_update_type_default='two' client_share_folder='s'/>");
      },
      ::testing::_);
  EXPECT_EQ(UpdaterParams->ResList(), "A");
  EXPECT_FALSE(UpdaterParams->isTakedServer());
  EXPECT_EQ(UpdaterParams->Path(), "");
}

}  // namespace
}  // namespace sarnol

namespace sarnol {
namespace {

// The request over the process-wide session, on the scripted transport of the session's tests.
class RequestResourceDescriptionTest : private testing::PrivateRegistry,
                                       public testing::UpdaterTest {
 protected:
  RequestResourceDescriptionTest() {
    transport_ = MakeComObject<testing::ScriptedTransport>();
    NServer()->Init(ComPtr<IServIntf>(transport_));
  }
  // Runs before the base destructors, so the private registry still exists while the session
  // closes. Answers a test left unused are dropped first, so that closing cannot receive them.
  ~RequestResourceDescriptionTest() override {
    transport_->answers.clear();
    NServer()->Done();
  }
  // Opening takes two replies, the second carrying the session number. The calls made so far are
  // forgotten, so that a test sees only its own tasks.
  void OpenAnonymous() {
    transport_->Reply("<SESSIONPROVIDER/>");
    transport_->Reply("<SESSIONPROVIDER SESSION_ID=\"42\"/>");
    NServer()->OpenNoBody();
    transport_->calls.clear();
  }

  // The same object the session was given, kept to queue answers and to read what was sent.
  ComPtr<testing::ScriptedTransport> transport_;
};

TEST_F(RequestResourceDescriptionTest, AsksTheOpenSessionAndStoresTheReply) {
  RequestResourceDescription();  // no session yet: nothing is asked
  EXPECT_TRUE(transport_->calls.empty());

  OpenAnonymous();
  // The WARNINGS element does not keep the settings beside it from being stored.
  transport_->Reply(
      "<CLIENTUPDATE client_update_type_default='4' client_pathes_list='\\\\a\\b;\\\\c\\d'>"
      "<WARNINGS><W>Старая версия</W></WARNINGS></CLIENTUPDATE>");
  RequestResourceDescription();
  ASSERT_EQ(transport_->Tasks().size(), 1u);
  const XmlElement task = ElementFromText(transport_->Tasks()[0], true);
  EXPECT_EQ(task.Name(), "CLIENTUPDATE");
  EXPECT_EQ(task.Attribute("action"), "get_resource_description");
  EXPECT_EQ(UpdaterParams->UpdateKind(), 4);
  EXPECT_EQ(UpdaterParams->ExPathes(), "\\\\a\\b;\\\\c\\d");
}

TEST_F(RequestResourceDescriptionTest, ReplyErrorsPropagate) {
  OpenAnonymous();
  // An empty reply and a reply starting with "error: " fail differently: the first with a general
  // loading message, the second as ENError with the server's own text.
  transport_->Reply("");
  ExpectError<Exception>([&] { RequestResourceDescription(); },
                         "Ошибка загрузки результатов работы серверного процессора.");
  transport_->Reply("error: <ERROR code='5'><MESSAGE><![CDATA[Нет прав]]></MESSAGE></ERROR>");
  ExpectError<ENError>([&] { RequestResourceDescription(); }, "Нет прав");
  // Neither failure reached the settings, so the kind is what it was before the requests.
  EXPECT_EQ(UpdaterParams->UpdateKind(), 3);
}

}  // namespace
}  // namespace sarnol
