/*
 * Exercises the registry of error checkers: they are asked in the order of registration, the first
 * one that takes a code ends the search, a repeated registration counts separately, and the
 * registry owns a reference. A checker writes its id to a log whenever it is asked, so a test sees
 * who was consulted as well as the answer. Registrations are shared state behind free functions,
 * so the fixture destroys them after a test.
 */
#include "client/kernel/session/error_handlers.h"

#include <gtest/gtest.h>

#include <vector>

namespace sarnol {
namespace {

class Checker : public ComObject<IErrorHandlerChecker> {
 public:
  Checker(std::int32_t code, std::vector<int>* log, int id) : code_(code), log_(log), id_(id) {}
  bool HandlesError(std::int32_t code) override {
    log_->push_back(id_);
    return code == code_;
  }

 private:
  std::int32_t code_;
  std::vector<int>* log_;
  int id_;
};

class ErrorHandlersTest : public ::testing::Test {
 protected:
  // Runs before asked_ is destroyed, so registered checkers that point at it are let go while it
  // still exists.
  void TearDown() override { DestroyErrorHandlers(); }
  ComPtr<IErrorHandlerChecker> Make(std::int32_t code, int id) {
    return ComPtr<IErrorHandlerChecker>(MakeComObject<Checker>(code, &asked_, id));
  }
  std::vector<int> asked_;
};

TEST_F(ErrorHandlersTest, NoCheckerHandlesNothing) {
  EXPECT_FALSE(IsErrorHandled(ENError::Create("m", 5)));
  UnregisterErrorHandlerManager(Make(5, 1));  // nothing registered: nothing happens
  EXPECT_FALSE(IsErrorHandled(ENError::Create("m", 5)));
}

TEST_F(ErrorHandlersTest, CheckersAreAskedInOrderUntilOneTakesTheCode) {
  const auto first = Make(5, 1);
  const auto second = Make(7, 2);
  const auto third = Make(7, 3);
  for (const auto& checker : {first, second, third}) RegisterErrorHandlerManager(checker);
  EXPECT_TRUE(IsErrorHandled(ENError::Create("m", 7)));
  EXPECT_EQ(asked_, (std::vector<int>{1, 2}));
  asked_.clear();
  // Code 8 matches neither 5 nor 7, so the search runs through to checker 3.
  EXPECT_FALSE(IsErrorHandled(ENError::Create("m", 8)));
  EXPECT_EQ(asked_, (std::vector<int>{1, 2, 3}));
}

TEST_F(ErrorHandlersTest, UnregisteringRemovesOneRegistrationOfThatObject) {
  const auto checker = Make(5, 1);
  RegisterErrorHandlerManager(checker);
  RegisterErrorHandlerManager(checker);
  // Another object that would answer the same is not the registered one.
  UnregisterErrorHandlerManager(Make(5, 2));
  UnregisterErrorHandlerManager(checker);
  EXPECT_TRUE(IsErrorHandled(ENError::Create("m", 5)));
  UnregisterErrorHandlerManager(checker);
  EXPECT_FALSE(IsErrorHandled(ENError::Create("m", 5)));
}

TEST_F(ErrorHandlersTest, RegistryHoldsAReferenceUntilDestroyed) {
  std::vector<int> log;
  auto* raw = new Checker(5, &log, 1);
  RegisterErrorHandlerManager(ComPtr<IErrorHandlerChecker>(raw));
  // Only the registry's reference is left: the checker lives on.
  EXPECT_TRUE(IsErrorHandled(ENError::Create("m", 5)));
  // The test's own reference keeps the object alive through the destruction, so Release can return
  // the count: 0 shows that the registry gave back the one it held.
  raw->AddRef();
  DestroyErrorHandlers();
  EXPECT_EQ(raw->Release(), 0u);
  EXPECT_FALSE(IsErrorHandled(ENError::Create("m", 5)));
}

}  // namespace
}  // namespace sarnol
