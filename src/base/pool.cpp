#include "base/pool.h"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <sched.h>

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

tbb::task_arena& arena() {
  static tbb::task_arena instance(static_cast<int>(usable_processors()));
  return instance;
}

}  // namespace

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
