// The error document of a reply, read back by the client's own reader: the user's message, the
// alternative message and the code arrive as written, and an ignorable error keeps its ignore
// parameters, so that the client can offer to go on without the check.
#include "server/base/server_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/kernel/base/xml.h"
#include "tests/support/expect_error.h"

namespace sarnol::testing {
namespace {

ENError ReadBack(const std::string& reply) {
  EXPECT_EQ(reply.rfind("error: <ERROR", 0), 0u) << reply;
  return ENError::CreateFromServerResult(reply.substr(7));
}

TEST(ServerErrorTest, RepliesCarryTheErrorAsTheClientReadsIt) {
  const struct {
    std::string message;
    std::string alter;
    std::int32_t code;
  } cases[] = {
      {"Неверное имя пользователя или пароль.", "", -1},
      {"Остатки <меньше> нуля & \"кавычки\"", "Можно продолжить.", 2001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ENError error = ReadBack(ErrorReply(c.message, c.alter, c.code));
    EXPECT_EQ(error.Msg(), c.message);
    EXPECT_EQ(error.AlterMsg(), c.alter);
    EXPECT_EQ(error.Code(), c.code);
    EXPECT_FALSE(error.Ignorable());
  }

  if (const auto raised = ExpectError<ENError>([] { RaiseServerError("Сессия не найдена: 12"); },
                                               "Сессия не найдена: 12")) {
    const ENError error = ReadBack(ErrorReply(*raised));
    EXPECT_EQ(error.Msg(), "Сессия не найдена: 12");
    EXPECT_EQ(error.Code(), -1);
  }

  const XmlElement document = ElementFromText("<ERROR code=\"2001\"/>", true);
  SetChildCData(document, "MESSAGE", "Остатки на складе меньше нуля.");
  const XmlElement entry = document.AppendChild("IGNORE_PARAMS").AppendChild("IGNORE_PARAMS");
  entry.SetAttribute("CODE", "2001");
  entry.SetAttribute("PARAM", "DEMO_CHECK");
  const ENError ignorable = ENError::CreateFromServerResult(document.Xml());
  ASSERT_TRUE(ignorable.Ignorable());
  const ENError again = ReadBack(ErrorReply(ignorable));
  EXPECT_EQ(again.Msg(), "Остатки на складе меньше нуля.");
  EXPECT_EQ(again.Code(), 2001);
  EXPECT_TRUE(again.Ignorable());
  EXPECT_EQ(again.IgnoreParams(), ignorable.IgnoreParams());
}

}  // namespace
}  // namespace sarnol::testing
