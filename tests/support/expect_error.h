// The one way of the tests to expect an error. ExpectError<E>(action, message) runs the action,
// which must raise exactly E (by the class name the boot log shows; kOrDerived lets any class of
// the family through) with a text the matcher accepts: the text the user reads (an ENError's Msg,
// another error's message), where a plain text matches only itself, ::testing::HasSubstr a part
// and ::testing::_ any text. Returns the caught error for further checks, empty (the failure
// recorded) when the action returned or raised something else.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "client/kernel/base/en_error.h"
#include "client/platform/runtime/exceptions.h"

namespace sarnol::testing {

namespace expect_error_detail {

// The text a user reads of an error: an ENError's Msg, another error's message.
inline std::string MessageOf(const std::exception& error) {
  return GetErrorText(error);
}

// "<class>: <message>", for a failure's description.
inline std::string Describe(const std::exception& error) {
  const auto* ours = dynamic_cast<const Exception*>(&error);
  return (ours ? ours->ClassName() : std::string(typeid(error).name())) + ": " + MessageOf(error);
}

// Whether an error is of exactly the class expected: for an error of ours the class name the boot
// log shows (a subclass that keeps its parent's name counts as the parent), else the C++ type.
template <class Error>
bool IsExactly(const Error& error) {
  if constexpr (std::is_base_of_v<Exception, Error>) {
    return error.ClassName() == error.Error::ClassName();
  } else {
    return typeid(error) == typeid(Error);
  }
}

}  // namespace expect_error_detail

// The error ExpectError caught, the very object raised (not a copy cut down to Error, which
// would lose what a derived class carries), or nothing when the expectation failed.
template <class Error>
class CaughtError {
 public:
  CaughtError() = default;
  explicit CaughtError(std::exception_ptr raised) : raised_(std::move(raised)) {
    try {
      std::rethrow_exception(raised_);
    } catch (const Error& error) {
      error_ = &error;  // kept alive by raised_
    }
  }

  explicit operator bool() const { return error_ != nullptr; }
  const Error& operator*() const { return *error_; }
  const Error* operator->() const { return error_; }

 private:
  std::exception_ptr raised_;
  const Error* error_ = nullptr;
};

// kOrDerived accepts any error derived from Error, for a series of faults that each raise their
// own kind of one family.
enum class ErrorClass { kExactly, kOrDerived };

template <class Error, ErrorClass kClass = ErrorClass::kExactly, class Action>
CaughtError<Error> ExpectError(Action&& action,
                               const ::testing::Matcher<const std::string&>& message) {
  const std::string expected = ::testing::internal::GetTypeName<Error>() + ", message " +
                               ::testing::DescribeMatcher<const std::string&>(message);
  std::exception_ptr raised;
  try {
    action();
  } catch (const Error& error) {
    if (kClass == ErrorClass::kExactly && !expect_error_detail::IsExactly(error)) {
      ADD_FAILURE() << "raised " << expect_error_detail::Describe(error) << "; expected exactly "
                    << expected;
      return {};
    }
    EXPECT_THAT(expect_error_detail::MessageOf(error), message)
        << "the message of " << expect_error_detail::Describe(error);
    raised = std::current_exception();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "raised " << expect_error_detail::Describe(error) << "; expected " << expected;
    return {};
  }
  if (!raised) {
    ADD_FAILURE() << "no error; expected " << expected;
    return {};
  }
  return CaughtError<Error>(std::move(raised));
}

// The outcome of a call as a text, "<class name>: <message>" or "no error", for a table whose rows
// hold the outcome as data (errors of several classes, or none, row by row) and for comparing the
// outcomes of two calls; a test that expects one error uses ExpectError.
template <typename Call>
std::string Raised(Call&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + GetErrorText(e);
  }
  return "no error";
}

}  // namespace sarnol::testing
