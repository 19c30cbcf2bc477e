// Test helper: runs a call that must not hang (on a FIFO, a device, a link
// cycle) with a generous time bound.
//
// The call runs on a detached thread. When it has not returned in time the
// test process cannot be brought back to a clean state (the thread may be
// blocked in the kernel for ever), so the helper reports the name and ends
// the process with status 1, which the test runner counts as a failure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace tessarine::test {

inline void finishes_within(std::chrono::seconds bound, const char* what, std::function<void()> call) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, call = std::move(call)] {
    call();
    const std::lock_guard lock(shared->mutex);
    shared->done = true;
    shared->done_signal.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  if (!shared->done_signal.wait_for(lock, bound, [&] { return shared->done; })) {
    std::fprintf(stderr, "%s did not finish within %lld s\n", what,
                 static_cast<long long>(bound.count()));
    std::_Exit(1);
  }
}

}  // namespace tessarine::test
