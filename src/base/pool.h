// The shared worker pool.
//
// One process-wide oneTBB arena sized to the processors this process may run
// on (its affinity mask). Per-channel work runs as one task per channel:
// `run_per_channel` returns the results in channel order, joins every task
// before it returns, and when tasks threw, rethrows the exception of the lowest
// channel after all of them ended (no task is abandoned half-way by another's
// failure). Safe to call from any thread, also from inside a pool task.
//
// Worker threads: oneTBB starts its workers on demand, and a worker starts
// further workers itself; when the system refuses a thread there (a thread
// stack does not fit under an address-space limit), oneTBB throws from a
// worker thread and the process ends. So the pool starts every worker when it
// is made and waits (up to two seconds) until all of them run; later work
// only wakes them. Under an address-space limit that cannot hold a thread per
// processor the pool has fewer threads, and every thread of the process
// shares a few malloc arenas instead of reserving one of its own (64 MiB of
// address space each). Programs call `start_pool` early, while memory is
// plenty and before other threads allocate.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

namespace tessarine::base {

// Processors in this process's affinity mask (at least 1).
std::size_t usable_processors();

// Makes the pool and starts all its worker threads now; later calls do
// nothing. Any use of the pool does the same on first use.
void start_pool();

// Runs task(i) for i in [0, count) on the pool and waits for all of them.
void for_each_channel(std::size_t count, const std::function<void(std::size_t)>& task);

// Runs task(i) for i in [0, count) on the pool; results in channel order.
template <class Result, class Task>
std::vector<Result> run_per_channel(std::size_t count, Task&& task) {
  std::vector<std::optional<Result>> slots(count);
  for_each_channel(count, [&](std::size_t i) { slots[i].emplace(task(i)); });
  std::vector<Result> out;
  out.reserve(count);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace tessarine::base
