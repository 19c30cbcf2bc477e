// The 1-bit sigma-delta modulator: per-sample loop, fixed-order block loops
// and the block driver with delay, takeover, save, progress and pause.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <thread>

#include "base/assert.h"
#include "core/dsd.h"
#include "core/dsd_loop.h"

namespace tessarine::core {

namespace detail {

// ORs n bits of `word` into `bits` at output samples t0 .. t0 + n − 1.
void or_bits(std::span<std::uint8_t> bits, std::uint64_t t0, std::uint64_t n, std::uint64_t word) {
  // With n of zero nothing is written; without this return, last would be formed from t0 − 1,
  // which wraps when t0 is 0.
  if (n == 0) return;
  base::ensure(t0 + n <= bits.size() * 8, "index out of range: bit position outside the buffer");
  const std::uint64_t shift = t0 % 8;
  const std::uint64_t first = t0 / 8;
  const std::uint64_t last = (t0 + n - 1) / 8;
  // The word is shifted by the bit offset within the first byte. low carries the bits that stay
  // within 64 positions, and high carries the top shift bits pushed past bit 63. The shift-0 case
  // is guarded because shifting by 64 is undefined. Example: t0 = 13 and n = 64 give shift 5 and
  // bytes 1 to 9; bytes 1 to 8 take low, and byte 9 takes the word's top 5 bits.
  const std::uint64_t low = word << shift;
  const std::uint64_t high = shift == 0 ? 0 : word >> (64 - shift);
  for (std::uint64_t i = first; i <= last; ++i) {
    const std::uint64_t k = i - first;
    // Bytes 0 to 7 from first take successive bytes of low, and a ninth byte takes high. OR rather
    // than store keeps bits that a neighbouring block already set in a shared edge byte.
    const std::uint64_t part = k < 8 ? low >> (8 * k) : high;
    bits[i] |= static_cast<std::uint8_t>(part & 0xff);
  }
}

}  // namespace detail

namespace {

using detail::run_fixed;

void set_bit(std::span<std::uint8_t> bits, std::uint64_t t) {
  base::ensure(t / 8 < bits.size(), "index out of range: bit position outside the buffer");
  // Bit t goes into byte t / 8 at bit t % 8, least significant first, which is the layout or_bits
  // uses.
  bits[t / 8] |= static_cast<std::uint8_t>(1u << (t % 8));
}

}  // namespace

ModulatorState new_modulator_state(const Ntf& ntf) {
  const FeedbackCoefficients coefficients = feedback_coefficients(ntf);
  ModulatorState state;
  state.c = coefficients.c;
  state.a = coefficients.a;
  return state;
}

bool modulate_sample(ModulatorState& s, double x) {
  // This completes the sum precomputed after the previous sample by adding only the newest error
  // and output term.
  double y = s.partial + (s.c[0] * s.e[0] - s.a[0] * s.y[0]);
  s.last_output = y;
  double v = x + y;
  // The negated comparison also catches NaN and infinity. The sample is then quantised from x
  // alone with a cleared state.
  if (!(std::fabs(v) <= kResetLimit)) {
    s.resets += 1;
    y = 0.0;
    s.last_output = 0.0;
    s.e.fill(0.0);
    s.y.fill(0.0);
    s.partial = 0.0;
    v = x;
  }
  const bool plus = v >= 0.0;  // −0.0 counts as +1, NaN as −1
  const double q = plus ? 1.0 : -1.0;
  const double e = q - v;
  for (std::size_t k = 7; k > 0; --k) {
    s.e[k] = s.e[k - 1];
    s.y[k] = s.y[k - 1];
  }
  s.e[0] = e;
  s.y[0] = y;
  // After the shift, this precomputes terms 1 to 7 for the next sample, so that sample adds only
  // its k = 0 term.
  double p = s.c[1] * s.e[1] - s.a[1] * s.y[1];
  for (std::size_t k = 2; k < 8; ++k) p += s.c[k] * s.e[k] - s.a[k] * s.y[k];
  s.partial = p;
  return plus;
}

std::uint64_t run_modulator(ModulatorState& state, std::span<const double> samples) {
  base::ensure(samples.size() <= kBlock, "run_modulator takes at most 64 samples");
  const double* x = samples.data();
  const std::size_t n = samples.size();
  // Only the nonzero-coefficient order is run. The 64-bit word limits a call to kBlock samples.
  switch (detail::effective_order(state)) {
    case 1:
      return run_fixed<1>(state, x, n);
    case 2:
      return run_fixed<2>(state, x, n);
    case 3:
      return run_fixed<3>(state, x, n);
    case 4:
      return run_fixed<4>(state, x, n);
    case 5:
      return run_fixed<5>(state, x, n);
    case 6:
      return run_fixed<6>(state, x, n);
    case 7:
      return run_fixed<7>(state, x, n);
    default:
      return run_fixed<8>(state, x, n);
  }
}

bool modulate_block(ModulatorRun& run, std::span<const double> block) {
  const std::uint64_t n = block.size();
  base::ensure(n <= kBlock, "modulate_block takes at most 64 values");
  // Scaling by level happens before the plain or per-sample choice, so both branches quantise the
  // same values.
  for (std::size_t k = 0; k < n; ++k) run.scaled[k] = run.level * block[k];

  const std::uint64_t p0 = run.position;
  if (detail::block_is_plain(run, n)) {
    const std::uint64_t word = run_modulator(run.state, std::span(run.scaled.data(), n));
    detail::or_bits(run.bits, p0 - run.delay, n, word);
  } else {
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t p = p0 + k;
      // Example: with a delay of 7 and position 0, the first 7 values are skipped and the rest map
      // to outputs 0 to 56.
      if (p < run.delay) continue;  // inside the filter delay
      const std::uint64_t t = p - run.delay;
      if (t == run.start) {
        const bool pending = run.takeover_pending;
        // The pending flag is cleared, so the held state replaces the running one at most once.
        run.takeover_pending = false;
        if (pending && run.held) run.state = *run.held;
      }
      // The snapshot is taken before sample t is modulated, so it is the state after outputs 0 to
      // t − 1.
      if (run.save_at && t == *run.save_at) run.end_state = run.state;
      if (t >= run.start && t < run.end) {
        if (modulate_sample(run.state, run.scaled[k])) set_bit(run.bits, t);
      }
    }
  }
  return detail::finish_block(run, n);
}

bool detail::finish_block(ModulatorRun& run, std::uint64_t n) {
  const std::uint64_t p0 = run.position;
  run.position = p0 + n;
  // When the XOR of the old and new positions stays below kProgressStep, the function returns
  // early without touching progress, steering, pause or cancel.
  if ((p0 ^ (p0 + n)) < kProgressStep) return true;
  if (run.done) run.done->fetch_add(kProgressStep, std::memory_order_relaxed);
  const auto flag = [](const std::atomic<bool>* f) {
    return f != nullptr && f->load(std::memory_order_relaxed);
  };
  if (run.steer != nullptr) {
    run.steer->counted.fetch_add(kProgressStep, std::memory_order_relaxed);
    // Output samples below the position minus the delay are modulated.
    const std::uint64_t t = run.position > run.delay ? run.position - run.delay : 0;
    // The clamp to end keeps the reported count within the channel while the delay tail runs past
    // it.
    run.steer->final_samples.store(std::min(t, run.end), std::memory_order_release);
  }
  const std::atomic<bool>* abandon = run.steer != nullptr ? &run.steer->abandon : nullptr;
  const auto waiting = [&] { return flag(run.pause) && !flag(run.cancel) && !flag(abandon); };
  // held_runs counts the runs parked in this 200 ms polling wait. A cancel or an abandon also ends
  // the wait.
  if (waiting()) {
    if (run.held_runs) run.held_runs->fetch_add(1, std::memory_order_relaxed);
    while (waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (run.held_runs) run.held_runs->fetch_sub(1, std::memory_order_relaxed);
  }
  // Returning false makes the callers stop at once, including right after a pause ended by cancel.
  return !flag(run.cancel) && !flag(abandon);
}

}  // namespace tessarine::core
