#include "engine/quantiser_run.h"

#include <algorithm>

#include "base/assert.h"
#include "base/error.h"
#include "base/thread_start.h"

namespace tessarine::engine {

namespace {

std::uint64_t equal_length(const std::vector<base::LargeArray<double>>& stage1) {
  const std::uint64_t frames = stage1.empty() ? 0 : stage1.front().size();
  for (const base::LargeArray<double>& channel : stage1) {
    base::ensure(channel.size() == frames, "stage-1 channels of different lengths");
  }
  return frames;
}

}  // namespace

QuantiserRun::QuantiserRun(std::vector<base::LargeArray<double>>& stage1,
                           const QuantiserSetup& setup, const base::Progress& progress,
                           std::uint64_t piece_frames, WaitProbe probe)
    : progress_(progress),
      frames_(equal_length(stage1)),
      piece_frames_(piece_frames),
      probe_(probe),
      done_(std::make_unique<std::atomic<std::uint64_t>[]>(stage1.size())),
      clipped_(stage1.size(), 0) {
  base::ensure(piece_frames >= 1, "quantiser pieces of no frames");
  failures_.resize(stage1.size());
  storage_.reserve(stage1.size());
  for (base::LargeArray<double>& channel : stage1) storage_.push_back(std::move(channel));
  // One thread per channel as far as the system grants them; the threads
  // that run take the channels of those it refused. With none at all, the
  // channels are quantised here, before the writer reads any frame.
  threads_.reserve(storage_.size());
  for (std::size_t t = 0; t < storage_.size(); ++t) {
    running_.fetch_add(1);
    std::thread thread = base::start_thread([this, setup] { work(setup); });
    if (!thread.joinable()) {
      running_.fetch_sub(1);
      break;
    }
    threads_.push_back(std::move(thread));
  }
  if (threads_.empty()) {
    running_.fetch_add(1);
    work(setup);
  }
}

QuantiserRun::~QuantiserRun() {
  stop();
  join();
}

std::span<std::int32_t> QuantiserRun::integers(std::size_t c) const {
  return {reinterpret_cast<std::int32_t*>(storage_[c].data()),
          static_cast<std::size_t>(frames_)};
}

std::vector<std::span<const std::int32_t>> QuantiserRun::channels() const {
  std::vector<std::span<const std::int32_t>> spans;
  spans.reserve(storage_.size());
  for (std::size_t c = 0; c < storage_.size(); ++c) spans.push_back(integers(c));
  return spans;
}

// One worker: quantises the channels that no other worker has taken, one
// after the other, then publishes its end.
void QuantiserRun::work(const QuantiserSetup& setup) {
  for (std::size_t c = next_channel_.fetch_add(1); c < storage_.size();
       c = next_channel_.fetch_add(1)) {
    quantise(c, setup);
  }
  running_.fetch_sub(1, std::memory_order_release);
  publish();
}

// One channel. Nothing leaves it by exception: a failure is kept for the
// waiting calls and `finish`, and stops the other quantisers. Bytes
// [4·d, 8·d) of the channel's array held only samples that are read (the
// integers of frames below d lie below 4·d): they go back to the system as
// the quantiser passes them.
void QuantiserRun::quantise(std::size_t c, const QuantiserSetup& setup) {
  constexpr std::uint64_t kGiveBackBytes = std::uint64_t{32} << 20;
  try {
    core::ChannelQuantizer quantizer(setup.bits, setup.dither, setup.ntf, core::kDitherSeed + c,
                                     setup.gain);
    const std::span<const double> in = storage_[c].span();
    const std::span<std::int32_t> out = integers(c);
    std::uint64_t given_back = 0;  // bytes of the array below which dead bytes are given back
    std::uint64_t first = 0;
    for (; first < frames_; first += piece_frames_) {
      if (stopped_.load(std::memory_order_relaxed) || progress_.cancelled()) break;
      const std::uint64_t n = std::min(piece_frames_, frames_ - first);
      quantizer.run(in.subspan(first, n), out.subspan(first, n));
      done_[c].store(first + n, std::memory_order_release);
      publish();
      const std::uint64_t dead_from = std::max(given_back, 4 * (first + n));
      const std::uint64_t dead_to = 8 * (first + n);
      if (dead_to - dead_from >= kGiveBackBytes || first + n == frames_) {
        storage_[c].discard_bytes(dead_from, dead_to - dead_from);
        // Only whole huge pages went: the one holding `dead_to` goes next time.
        given_back = dead_to / base::kHugePageBytes * base::kHugePageBytes;
      }
    }
    if (first >= frames_) clipped_[c] = quantizer.clipped();
  } catch (...) {
    failures_[c] = std::current_exception();
    stopped_.store(true, std::memory_order_relaxed);
  }
}

std::uint64_t QuantiserRun::ready() const {
  std::uint64_t ready = frames_;
  for (std::size_t c = 0; c < storage_.size(); ++c) {
    ready = std::min(ready, done_[c].load(std::memory_order_acquire));
  }
  return ready;
}

void QuantiserRun::publish() {
  events_.fetch_add(1, std::memory_order_release);
  events_.notify_all();
}

// Called once every quantiser has ended short of the frames asked for: the
// first failure by channel, else the run was cancelled or stopped.
void QuantiserRun::throw_if_ended_short() const {
  for (const std::exception_ptr& failure : failures_) {
    if (failure) std::rethrow_exception(failure);
  }
  throw base::Cancelled();
}

void QuantiserRun::wait_for(std::uint64_t frames) {
  base::ensure(frames <= frames_, "frames asked for beyond the track");
  for (;;) {
    // Read before the counts, so a publication after them wakes the wait.
    const std::uint32_t seen = events_.load(std::memory_order_acquire);
    if (ready() >= frames) return;
    probe_();
    // A stopped or failing run ends within one piece; its end is published.
    // The last quantiser may have published its last count and ended since
    // the counts were read: once no quantiser runs, the counts are final,
    // and only counts that still fall short mean the run ended short.
    if (running_.load(std::memory_order_acquire) == 0) {
      if (ready() >= frames) return;
      throw_if_ended_short();
    }
    events_.wait(seen, std::memory_order_acquire);
  }
}

std::uint64_t QuantiserRun::wait_beyond(std::uint64_t frames) {
  std::uint64_t now = ready();
  if (now > frames || now == frames_) return now;
  wait_for(std::min(frames + 1, frames_));
  return ready();
}

std::uint64_t QuantiserRun::finish() {
  join();
  for (const std::exception_ptr& failure : failures_) {
    if (failure) std::rethrow_exception(failure);
  }
  if (ready() < frames_) throw base::Cancelled();
  std::uint64_t total = 0;
  for (std::uint64_t n : clipped_) total += n;
  return total;
}

void QuantiserRun::stop() {
  stopped_.store(true, std::memory_order_relaxed);
  publish();
}

void QuantiserRun::join() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace tessarine::engine
