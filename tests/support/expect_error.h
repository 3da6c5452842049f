// The one way of the tests to expect an error. ExpectError<E>(action, message) runs the action,
// which must raise exactly E (not a type derived from it: the class is what the boot log names)
// with a message that the matcher accepts: a text matches only itself, ::testing::HasSubstr a part,
// ::testing::_ any message. Returns the error for further checks, or nothing, the failure recorded,
// when the action returned or raised something else.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>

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

// kOrDerived accepts any error derived from Error, for a series of faults that each raise their
// own kind of one family.
enum class ErrorClass { kExactly, kOrDerived };

template <class Error, ErrorClass kClass = ErrorClass::kExactly, class Action>
std::optional<Error> ExpectError(Action&& action,
                                 const ::testing::Matcher<const std::string&>& message) {
  const std::string expected = ::testing::internal::GetTypeName<Error>() + ", message " +
                               ::testing::DescribeMatcher<const std::string&>(message);
  try {
    action();
  } catch (const Error& error) {
    if (kClass == ErrorClass::kExactly && !expect_error_detail::IsExactly(error)) {
      ADD_FAILURE() << "raised " << expect_error_detail::Describe(error) << "; expected exactly "
                    << expected;
      return std::nullopt;
    }
    EXPECT_THAT(expect_error_detail::MessageOf(error), message)
        << "the message of " << expect_error_detail::Describe(error);
    return error;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "raised " << expect_error_detail::Describe(error) << "; expected " << expected;
    return std::nullopt;
  }
  ADD_FAILURE() << "no error; expected " << expected;
  return std::nullopt;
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
