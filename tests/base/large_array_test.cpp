#include "base/large_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/address_limit.h"

namespace tessarine::base {
namespace {

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The VmFlags line of the mapping that begins at `start` in /proc/self/smaps,
// empty when there is none.
std::string vm_flags_of_mapping(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string range;
    fields >> range;
    const std::size_t dash = range.find('-');
    if (dash != std::string::npos && range.find(':') == std::string::npos) {
      inside = std::stoull(range.substr(0, dash), nullptr, 16) == address(start);
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return {};
}

TEST(LargeArray, StartsAsZerosOnBothPaths) {
  struct Case {
    std::size_t values;
    std::size_t alignment;
  };
  const std::vector<Case> cases = {
      {1, kLargeArrayAlignment},                                // the heap
      {kLargeArrayMapBytes / sizeof(double) - 1, kLargeArrayAlignment},
      {kLargeArrayMapBytes / sizeof(double), kHugePageBytes},   // mapped from here on
      {3 * kHugePageBytes / sizeof(double) + 5, kHugePageBytes},
  };
  for (const Case& c : cases) {
    LargeArray<double> array(c.values);
    ASSERT_EQ(array.size(), c.values);
    EXPECT_EQ(address(array.data()) % c.alignment, 0u) << c.values;
    for (double value : array) ASSERT_EQ(value, 0.0) << c.values;
    array[c.values - 1] = 1.5;  // the last value is writable
    EXPECT_EQ(array.span().back(), 1.5);
  }
  EXPECT_TRUE(LargeArray<double>(0).empty());
  EXPECT_EQ(LargeArray<double>(0).data(), nullptr);
}

TEST(LargeArray, MappedStorageIsMarkedForHugePages) {
  if (!std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "the kernel has no transparent huge pages";
  }
  LargeArray<std::int32_t> array(kHugePageBytes);  // 8 MiB
  const std::string flags = vm_flags_of_mapping(array.data());
  ASSERT_FALSE(flags.empty()) << "no mapping starts at the array";
  EXPECT_NE(flags.find(" hg"), std::string::npos) << flags;
}

TEST(LargeArray, MovesOwnershipAndCopiesOnRequest) {
  const std::vector<double> source = {1.0, -2.0, 3.5};
  LargeArray<double> a = LargeArray<double>::copy_of(source);
  const double* storage = a.data();
  LargeArray<double> b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b, LargeArray<double>::copy_of(source));
  LargeArray<double> c(10);
  c = std::move(b);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2], 3.5);
  c.reset();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.data(), nullptr);
}

TEST(LargeArray, DiscardingWholePagesKeepsTheRest) {
  const std::size_t per_page = kHugePageBytes / sizeof(double);
  LargeArray<double> array(4 * per_page);
  for (std::size_t i = 0; i < array.size(); ++i) array[i] = static_cast<double>(i) + 1.0;
  // Up to a value inside the second huge page: only the first page goes.
  array.discard(0, per_page + 10);
  EXPECT_EQ(array[0], 0.0);
  EXPECT_EQ(array[per_page - 1], 0.0);
  EXPECT_EQ(array[per_page], static_cast<double>(per_page) + 1.0);
  // From inside the second page to the end of the third: only the third goes.
  array.discard(per_page + 1, 2 * per_page - 1);
  EXPECT_EQ(array[per_page + 1], static_cast<double>(per_page) + 2.0);
  EXPECT_EQ(array[2 * per_page], 0.0);
  EXPECT_EQ(array[3 * per_page - 1], 0.0);
  EXPECT_EQ(array[3 * per_page], static_cast<double>(3 * per_page) + 1.0);
  // Past the end: up to the end only; a range beyond it: nothing.
  array.discard(3 * per_page, 10 * per_page);
  EXPECT_EQ(array[4 * per_page - 1], 0.0);
  array.discard(5 * per_page, 1);
  // Arrays from the heap keep everything.
  LargeArray<double> small = LargeArray<double>::copy_of(std::vector<double>{4.0, 5.0});
  small.discard(0, 2);
  EXPECT_EQ(small[0], 4.0);
}

// Freed mapped storage is kept for the next arrays: reused (and cleared
// unless the array is made uninitialised), split for smaller ones and merged
// again, and given back whole when a request does not fit or on request.
TEST(LargeArray, FreedStorageIsKeptForReuse) {
  release_kept_storage();
  const std::size_t values = 4 * kHugePageBytes / sizeof(double);  // 8 MiB
  const double* first_storage = nullptr;
  {
    LargeArray<double> first(values);
    first_storage = first.data();
    for (double& v : first) v = 7.0;
  }
  EXPECT_EQ(kept_storage_bytes(), 4 * kHugePageBytes);
  {
    LargeArray<double> again(values);  // the same pages, cleared
    EXPECT_EQ(again.data(), first_storage);
    for (double v : again) ASSERT_EQ(v, 0.0);
    EXPECT_EQ(kept_storage_bytes(), 0u);
    for (double& v : again) v = 5.0;
  }
  {
    // Two smaller arrays from the kept block, uninitialised: what was there.
    LargeArray<double> a(values / 4, kUninitialised);
    LargeArray<double> b(values / 2, kUninitialised);
    EXPECT_EQ(a.data(), first_storage);
    EXPECT_EQ(b.data(), first_storage + values / 4);
    EXPECT_EQ(a[0], 5.0);
    EXPECT_EQ(kept_storage_bytes(), kHugePageBytes);
  }
  EXPECT_EQ(kept_storage_bytes(), 4 * kHugePageBytes);  // merged again
  {
    // A request larger than anything kept: the kept storage goes first.
    LargeArray<double> larger(2 * values);
    EXPECT_EQ(kept_storage_bytes(), 0u);
  }
  EXPECT_EQ(release_kept_storage(), 8 * kHugePageBytes);
  EXPECT_EQ(kept_storage_bytes(), 0u);
}

TEST(LargeArray, MemoryThatCannotBeHadThrowsBadAlloc) {
  // More than the whole user address space of x86-64 and AArch64 (128 TiB):
  // the mapping fails. (Under an address-space limit the command-line tests
  // show the track failing with the memory error.)
  EXPECT_THROW(LargeArray<double>(std::size_t{1} << 45), std::bad_alloc);
  EXPECT_THROW(LargeArray<double>(LargeArray<double>::max_size() + 1), std::bad_alloc);
}

// Aligning a mapping to 2 MiB takes 2 MiB more address space for a moment.
// Under a limit that holds the array but not that, the array is mapped
// without the alignment rather than refused (in a child process, which the
// limit does not outlive).
TEST(LargeArray, AnArrayThatFitsIsMappedWhereAligningItDoesNot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!test::limit_address_space(4 * kHugePageBytes + kHugePageBytes / 2)) std::_Exit(2);
        try {
          LargeArray<std::uint8_t> array(4 * kHugePageBytes);
          array[array.size() - 1] = 7;
          std::_Exit(array[array.size() - 1] == 7 ? 0 : 3);
        } catch (const std::bad_alloc&) {
          std::_Exit(1);
        }
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LargeArray, ArraysAreMadeAndFreedOnManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> sums(8, 0);
  for (std::size_t t = 0; t < sums.size(); ++t) {
    threads.emplace_back([&sums, t] {
      for (int round = 0; round < 20; ++round) {
        LargeArray<std::uint8_t> array(kLargeArrayMapBytes + t * 4096);
        array[array.size() - 1] = 1;
        sums[t] += array[array.size() - 1];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int sum : sums) EXPECT_EQ(sum, 20);
}

}  // namespace
}  // namespace tessarine::base
