// Readable handles on Windows: pipes by their data and their end, events while signalled, and
// waits that end when another thread makes one readable.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/platform/os/readable_descriptors.h"
#include "client/platform/os/unique_fd.h"

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX 1
#include <windows.h>

namespace sarnol::platform {
namespace {

// ReadableDescriptors and UniqueFd work with NativeHandle, the Win32 calls with HANDLE. The value
// is only cast, so ownership does not change.
NativeHandle Native(HANDLE handle) {
  return reinterpret_cast<NativeHandle>(handle);
}

// An anonymous pipe whose two ends close with the object. If CreatePipe fails, both ends keep
// their default value, which the first test rules out with IsValidHandle.
struct Pipe {
  Pipe() {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (::CreatePipe(&read, &write, nullptr, 0)) {
      read_end.reset(Native(read));
      write_end.reset(Native(write));
    }
  }
  // A failed ASSERT leaves this function only; the calling test goes on with its next line.
  void Write(const std::string& bytes) const {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(reinterpret_cast<HANDLE>(write_end.get()), bytes.data(),
                            static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
  }
  UniqueFd read_end, write_end;
};

struct Event {
  // The TRUE asks for a manual-reset event and the FALSE for one that starts unsignalled. An
  // auto-reset event would be cleared by the first successful wait, and the repeated looks below
  // would fail.
  Event() : handle(Native(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}
  void Set() const { ::SetEvent(reinterpret_cast<HANDLE>(handle.get())); }
  UniqueFd handle;
};

using Ready = std::vector<NativeHandle>;

TEST(ReadableDescriptorsWin, PipesAreReadableWithDataAndAtTheirEnd) {
  Pipe pipe;
  ASSERT_TRUE(IsValidHandle(pipe.read_end.get()));
  const NativeHandle fd = pipe.read_end.get();
  EXPECT_EQ(ReadableDescriptors({fd}, 0), Ready{});
  pipe.Write("abc");
  EXPECT_EQ(ReadableDescriptors({fd}, 0), Ready{fd});
  char buffer[8];
  EXPECT_EQ(ReadDescriptor(fd, buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  // One of the three bytes is left, so a request for eight returns 1 at once instead of waiting
  // for more.
  EXPECT_EQ(ReadDescriptor(fd, buffer, sizeof buffer), 1);
  EXPECT_EQ(ReadableDescriptors({fd}, 0), Ready{});
  // The writer gone: readable, and reading says it is the end.
  pipe.write_end.reset();
  EXPECT_EQ(ReadableDescriptors({fd}, 0), Ready{fd});
  EXPECT_EQ(ReadDescriptor(fd, buffer, sizeof buffer), 0);
}

TEST(ReadableDescriptorsWin, EventsWhileSignalledAndEveryReadyOneInTheOrderGiven) {
  Event first, second;
  Pipe pipe;
  const NativeHandle a = first.handle.get(), b = second.handle.get(), p = pipe.read_end.get();
  EXPECT_EQ(ReadableDescriptors({a, p, b}, 0), Ready{});
  second.Set();
  pipe.Write("x");
  // The answer follows the order of the request, not the order of signalling: b was set before p
  // got data, yet p comes first.
  EXPECT_EQ(ReadableDescriptors({a, p, b}, 0), (Ready{p, b}));
  first.Set();
  // A manual-reset event stays signalled: looking does not take it.
  EXPECT_EQ(ReadableDescriptors({b, a}, 0), (Ready{b, a}));
  EXPECT_EQ(ReadableDescriptors({a}, 0), Ready{a});
}

TEST(ReadableDescriptorsWin, AWaitEndsWhenAnotherThreadMakesOneReadable) {
  // Both ways of waiting: on the objects themselves, and in slices while a pipe is watched.
  for (const bool with_pipe : {false, true}) {
    SCOPED_TRACE(with_pipe ? "event and pipe" : "event");
    Event event;
    Pipe pipe;
    Ready watched{event.handle.get()};
    if (with_pipe) watched.push_back(pipe.read_end.get());
    // The delay lets the main thread normally enter its wait before the event is set.
    std::thread setter([&] {
      ::Sleep(100);
      event.Set();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadableDescriptors(watched, 60000), Ready{event.handle.get()});
    // The join must come before the end of the loop body: the thread uses event, and destroying a
    // joinable std::thread ends the program. The check above is an EXPECT, so a failure still gets
    // here.
    setter.join();
    // The limit of 30 seconds lies far above the 100 ms delay and well below the 60-second
    // timeout, so a slow machine passes while a wait that merely ran out does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

TEST(ReadableDescriptorsWin, NothingReadyWaitsTheWholeTime) {
  Event event;
  Pipe pipe;
  // The empty set counts too: with nothing to watch, the call must still wait its time instead of
  // returning at once.
  const Ready sets[] = {{}, {event.handle.get()}, {event.handle.get(), pipe.read_end.get()}};
  for (const Ready& set : sets) {
    SCOPED_TRACE(set.size());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadableDescriptors(set, 150), Ready{});
    // The limit is 10 ms below the requested 150 to allow for the coarse steps of the system's
    // timers.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  }
}

}  // namespace
}  // namespace sarnol::platform
