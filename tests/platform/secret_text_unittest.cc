#include "client/platform/runtime/secret_text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>

namespace sarnol::platform {
namespace {

TEST(WipeBytesTest, ZeroesExactlyTheRangeGiven) {
  std::array<char, 8> buffer{'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  WipeBytes(buffer.data() + 1, 6);
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string("p\0\0\0\0\0\0d", 8));
}

TEST(SecretTextTest, MovesLeaveNothingBehindInTheSource) {
  // A short text sits inside the string object itself, a long one on the heap: both must go.
  for (const std::string& text : {std::string("short"), std::string(100, 'k')}) {
    SCOPED_TRACE(text.size());
    std::string given = text;
    SecretText source(std::move(given));
    // NOLINTNEXTLINE(bugprone-use-after-move): the string taken over is left wiped.
    EXPECT_EQ(std::string(given.data(), given.capacity()), std::string(given.capacity(), '\0'));
    SecretText moved(std::move(source));
    EXPECT_EQ(moved.Text(), text);
    // The buffer the source keeps is its own, so what is left in it can be read safely.
    const std::string& left = source.Text();  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(std::string(left.data(), left.capacity()), std::string(left.capacity(), '\0'));

    SecretText assigned{std::string("old")};
    assigned = std::move(moved);
    EXPECT_EQ(assigned.Text(), text);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

    SecretText copy = assigned.Copy();
    assigned.Clear();
    EXPECT_TRUE(assigned.empty());
    EXPECT_EQ(copy.Text(), text);
  }
}

TEST(SecretTextTest, AssignAndClearWipeTheWholeBufferTheyHeld) {
  SecretText secret{std::string(40, 's')};
  secret.Assign("ab");
  const std::string& text = secret.Text();
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(std::string(text.data() + 2, text.capacity() - 2).find('s'), std::string::npos);
  secret.Clear();
  EXPECT_EQ(std::string(text.data(), text.capacity()), std::string(text.capacity(), '\0'));
}

}  // namespace
}  // namespace sarnol::platform
