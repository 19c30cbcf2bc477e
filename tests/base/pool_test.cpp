#include "base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/address_limit.h"

namespace tessarine::base {
namespace {

TEST(Pool, ResultsInChannelOrder) {
  auto out = run_per_channel<std::size_t>(37, [](std::size_t i) { return i * i; });
  ASSERT_EQ(out.size(), 37u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * i);
  EXPECT_GE(usable_processors(), 1u);
}

TEST(Pool, AllTasksEndBeforeLowestFailureIsRethrown) {
  std::atomic<int> finished{0};
  try {
    for_each_channel(8, [&](std::size_t i) {
      if (i == 5) throw std::runtime_error("five");
      if (i == 2) throw std::runtime_error("two");
      ++finished;
    });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "two");
  }
  EXPECT_EQ(finished.load(), 6);
}

TEST(Pool, NestedCallsComplete) {
  auto out = run_per_channel<int>(4, [](std::size_t i) {
    auto inner = run_per_channel<int>(3, [i](std::size_t j) { return static_cast<int>(i + j); });
    return inner[0] + inner[1] + inner[2];
  });
  EXPECT_EQ(out[3], 12);
}

// Under an address-space limit a thread that allocates does not reserve a
// malloc arena of its own (64 MiB of address space in glibc), which the
// threads of a conversion would otherwise take from its track: every thread
// allocates from the main heap. In a child process, which the limit does not
// outlive; a new thread costs its stack there (8 MiB), not 72 MiB.
TEST(Pool, UnderAnAddressSpaceLimitThreadsShareTheMainHeap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!test::limit_address_space(rlim_t{1} << 30)) std::_Exit(2);
        start_pool();
        const rlim_t before = test::mapped_bytes();
        std::atomic<bool> allocated{false};
        std::atomic<bool> done{false};
        std::thread thread([&] {
          const auto bytes = std::make_unique<char[]>(100);
          bytes[0] = 1;
          allocated = true;
          while (!done) std::this_thread::yield();
        });
        while (!allocated) std::this_thread::yield();
        const rlim_t grown = test::mapped_bytes() - before;
        done = true;
        thread.join();
        std::_Exit(grown < (rlim_t{32} << 20) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessarine::base
