// The transfers of large data packets: parts read by position, a transfer known to its own session
// only, at most so many per session opened all or none, and transfers forgotten when dropped or
// when their session ends.
#include "server/jobs/transfer_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/expect_error.h"

namespace sarnol::testing {
namespace {

std::shared_ptr<const std::string> Bytes(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

TEST(TransferStoreTest, PartsAreReadByPositionFromOne) {
  TransferStore store(4);
  const std::string big(TransferStore::kMaxPart + 10, 'x');
  const std::vector<std::string> ids = store.Open(7, {Bytes("0123456789"), Bytes(big)});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  const struct {
    std::uint64_t from;
    std::uint64_t length;
    std::string part;
  } cases[] = {
      {1, 4, "0123"}, {8, 100, "789"}, {10, 1, "9"}, {11, 1, ""}, {0, 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.Part(7, ids[0], c.from, c.length), c.part) << c.from << "+" << c.length;
  }
  // No part is larger than the largest served, whatever the request asks for.
  EXPECT_EQ(store.Part(7, ids[1], 1, big.size()).size(), TransferStore::kMaxPart);
  EXPECT_EQ(store.Part(7, ids[1], TransferStore::kMaxPart + 1, 100), std::string(10, 'x'));
}

TEST(TransferStoreTest, TransfersBelongToTheirSessionAndAreCappedAndForgotten) {
  TransferStore store(2);
  const std::vector<std::string> ids = store.Open(1, {Bytes("a"), Bytes("b")});
  const std::string unknown = "Передача данных \"" + ids[0] + "\" не найдена.";
  ExpectError<ENError>([&] { store.Part(2, ids[0], 1, 1); }, unknown);
  ExpectError<ENError>([&] { store.Drop(2, ids[0]); }, unknown);
  EXPECT_EQ(store.Part(1, ids[0], 1, 1), "a");

  // All or none: one more than the cap opens nothing.
  ExpectError<ENError>(
      [&] { store.Open(1, {Bytes("c")}); },
      "Слишком много незавершённых передач данных: у сессии их 2, ответу нужно ещё 1, а "
      "больше 2 нельзя. Завершите прежние передачи (dropPart).");
  EXPECT_EQ(store.Count(1), 2u);
  ExpectError<ENError>(
      [&] {
        store.Open(3, {Bytes("x"), Bytes("y"), Bytes("z")});
      },
      "Слишком много незавершённых передач данных: у сессии их 0, ответу нужно ещё 3, а "
      "больше 2 нельзя. Завершите прежние передачи (dropPart).");
  EXPECT_EQ(store.Count(3), 0u);

  store.Drop(1, ids[0]);
  ExpectError<ENError>([&] { store.Part(1, ids[0], 1, 1); }, unknown);
  EXPECT_EQ(store.Count(1), 1u);
  EXPECT_EQ(store.Open(1, {Bytes("c")}).size(), 1u);
  const std::vector<std::string> others = store.Open(2, {Bytes("d")});
  store.DropSession(1);
  EXPECT_EQ(store.Count(1), 0u);
  ExpectError<ENError>([&] { store.Part(1, ids[1], 1, 1); },
                       "Передача данных \"" + ids[1] + "\" не найдена.");
  EXPECT_EQ(store.Part(2, others[0], 1, 1), "d");  // another session's stay
}

}  // namespace
}  // namespace sarnol::testing
