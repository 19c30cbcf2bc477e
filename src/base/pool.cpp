#include "base/pool.h"

#include <malloc.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/address_space.h"

namespace tessarine::base {

std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return 1;
}

namespace {

// Runs one task per thread of the arena, each waiting until all have begun,
// so that every worker thread has been started. Gives up after two seconds
// (a loaded machine); the workers that did not come then start on demand.
void start_workers(tbb::task_arena& arena, std::size_t threads) {
  std::atomic<std::size_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  arena.execute([&] {
    tbb::task_group group;
    for (std::size_t i = 0; i < threads; ++i) {
      group.run([&] {
        arrived.fetch_add(1, std::memory_order_acq_rel);
        while (arrived.load(std::memory_order_acquire) < threads &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
      });
    }
    group.wait();
  });
}

// Malloc arenas under an address-space limit. glibc reserves 64 MiB of
// address space for each thread that allocates, up to eight per processor,
// and maps twice that for a moment while it makes one; under a limit the
// workers, the quantisers and the modulators would reserve together far more
// than a short track needs, and an allocation of the track could fail in
// that moment. There every thread allocates from the one main heap
// (allocation takes a lock more often; no result changes).
constexpr int kLimitedArenas = 1;

// The usable processors, or fewer when the address space (under a limit)
// cannot hold that many worker threads: a thread that oneTBB cannot start
// would end the process. Under a limit the malloc arenas are capped first,
// before any worker allocates.
std::size_t pool_threads() {
  if (address_space_limited()) ::mallopt(M_ARENA_MAX, kLimitedArenas);
  std::size_t threads = usable_processors();
  while (threads > 1 && !can_map((threads - 1) * kThreadAddressSpace)) --threads;
  return threads;
}

tbb::task_arena& arena() {
  static const std::size_t threads = pool_threads();
  static tbb::task_arena instance(static_cast<int>(threads));
  static const bool started = (start_workers(instance, threads), true);
  static_cast<void>(started);
  return instance;
}

}  // namespace

void start_pool() { arena(); }

void for_each_channel(std::size_t count, const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  std::vector<std::exception_ptr> failures(count);
  arena().execute([&] {
    tbb::task_group group;
    for (std::size_t i = 0; i < count; ++i) {
      group.run([&, i] {
        try {
          task(i);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
    group.wait();
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace tessarine::base
