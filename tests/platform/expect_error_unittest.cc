#include "tests/support/expect_error.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "client/platform/runtime/exceptions.h"

namespace sarnol::platform {
namespace {

using testing::ErrorClass;
using testing::ExpectError;

// A class of the family that keeps its parent's name, with a detail of its own.
class DetailedError : public ConvertError {
 public:
  DetailedError(const std::string& message, int detail) : ConvertError(message), detail_(detail) {}
  int Detail() const { return detail_; }

 private:
  int detail_;
};

TEST(ExpectErrorTest, FailsOnNoErrorAnotherClassOrAnotherText) {
  EXPECT_NONFATAL_FAILURE(ExpectError<ConvertError>([] {}, "x"), "no error; expected");
  EXPECT_NONFATAL_FAILURE(ExpectError<Exception>([] { throw ConvertError("x"); }, "x"),
                          "raised EConvertError: x; expected exactly");
  EXPECT_NONFATAL_FAILURE(ExpectError<ConvertError>([] { throw SilentAbort(); }, ::testing::_),
                          "raised EAbort");
  EXPECT_NONFATAL_FAILURE(ExpectError<ConvertError>([] { throw ConvertError("y"); }, "x"),
                          "the message of EConvertError: y");
}

TEST(ExpectErrorTest, HandsBackTheRaisedObjectItself) {
  // The same class name counts as the class; the detail of the derived class survives.
  const auto e = ExpectError<ConvertError>([] { throw DetailedError("bad", 7); }, "bad");
  ASSERT_TRUE(e);
  const auto* detailed = dynamic_cast<const DetailedError*>(&*e);
  ASSERT_NE(detailed, nullptr);
  EXPECT_EQ(detailed->Detail(), 7);
  const auto any = ExpectError<Exception, ErrorClass::kOrDerived>([] { throw SilentAbort(); },
                                                                  "Operation aborted");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->ClassName(), "EAbort");
}

}  // namespace
}  // namespace sarnol::platform
