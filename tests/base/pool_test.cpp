#include "base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace tessarine::base
