// Named mutexes and the activation message on Windows: the session's kernel objects.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "client/platform/os/named_mutex.h"
#include "client/platform/os/wide_text.h"

#define WIN32_LEAN_AND_MEAN
// Keeps windows.h from defining min and max as macros, which would break std::min and std::max in
// code after it.
#define NOMINMAX 1
#include <windows.h>

namespace sarnol::platform {
namespace {

// Kernel object names are shared by the whole session, so the process id and tick count keep two
// test runs apart. Two tests of one process may read the same tick count; there the word in what
// tells their names apart.
std::string UniqueName(const char* what) {
  return std::string("Sarnol Soft Mutex: test ") + what + " " +
         std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
}

TEST(WindowsNamedMutex, IsTheSessionsKernelMutexWhileHeld) {
  const std::string name = UniqueName("mutex");
  EXPECT_FALSE(NamedMutex::Exists(name));
  NamedMutex first;
  ASSERT_EQ(first.Create(name), NamedMutex::CreateResult::kCreated);
  EXPECT_TRUE(first.IsHeld());
  EXPECT_TRUE(NamedMutex::Exists(name));
  // Any program of the session sees it by its name.
  HANDLE seen = ::OpenMutexW(SYNCHRONIZE, FALSE, WideFromUtf8(name).c_str());
  EXPECT_NE(seen, nullptr);
  // A kernel object keeps its name until its last handle closes, so leaving this one open would
  // make the name outlast first.Close() below.
  if (seen) ::CloseHandle(seen);

  NamedMutex second;
  EXPECT_EQ(second.Create(name), NamedMutex::CreateResult::kAlreadyExists);
  EXPECT_FALSE(second.IsHeld());
  first.Close();
  // This also shows that the failed second.Create kept no handle: one left open would still hold
  // the name here.
  EXPECT_FALSE(NamedMutex::Exists(name));
  EXPECT_EQ(second.Create(name), NamedMutex::CreateResult::kCreated);
}

TEST(WindowsNamedMutex, ANameTakenByAnotherKindOfObjectIsAFailure) {
  const std::string name = UniqueName("event");
  // Events and mutexes share one namespace, so while this handle is open no mutex can be made
  // under the name. Create has to report that as kFailed, not as kAlreadyExists, which would mean
  // a running holder.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, WideFromUtf8(name).c_str());
  ASSERT_NE(event, nullptr);
  NamedMutex mutex;
  EXPECT_EQ(mutex.Create(name), NamedMutex::CreateResult::kFailed);
  EXPECT_FALSE(mutex.IsHeld());
  EXPECT_FALSE(NamedMutex::Exists(name));
  ::CloseHandle(event);
}

TEST(WindowsActivationMessage, ReachesTheOneListenerAndIsTakenOnce) {
  const std::string name = UniqueName("activation");
  EXPECT_FALSE(SendActivationMessage(name));
  ActivationListener listener;
  ASSERT_TRUE(listener.Listen(name));
  ActivationListener rival;
  EXPECT_FALSE(rival.Listen(name));
  // errno is read straight after the failed Listen, before another call can change it.
  EXPECT_EQ(errno, EADDRINUSE);

  const auto handle = reinterpret_cast<HANDLE>(listener.Descriptor());
  EXPECT_EQ(::WaitForSingleObject(handle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(listener.TakePending());
  ASSERT_TRUE(SendActivationMessage(name));
  // Two messages before a look count as one: the first TakePending below returns true and the
  // second false.
  ASSERT_TRUE(SendActivationMessage(name));
  // The user-interface thread's wait sees it and leaves it for TakePending.
  EXPECT_EQ(::WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(listener.TakePending());
  EXPECT_FALSE(listener.TakePending());

  listener.Close();
  EXPECT_FALSE(SendActivationMessage(name));
  // The listener that lost earlier can try again with the same object once the name is free.
  EXPECT_TRUE(rival.Listen(name));
}

}  // namespace
}  // namespace sarnol::platform
