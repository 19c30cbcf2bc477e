// Small, fast, reproducible pseudo-random generators.
//
// `SplitMix64` and `Xoshiro256pp` follow the published reference algorithms
// of Vigna and Blackman bit for bit, so a given seed yields the same stream on
// every platform and in every run (the dither of a conversion is reproducible).
// `Xoshiro256pp(seed)` fills its 256-bit state with the first four outputs of
// SplitMix64 started from `seed`, the standard seeding from one 64-bit value.
//
// Not cryptographic. Plain value types without locks: one generator per
// thread (each channel of a conversion owns its own).
#pragma once

#include <array>
#include <cstdint>

namespace tessarine::base {

class SplitMix64 {
 public:
  explicit constexpr SplitMix64(std::uint64_t seed) : state_(seed) {}

  constexpr std::uint64_t next() {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

class Xoshiro256pp {
 public:
  using State = std::array<std::uint64_t, 4>;

  explicit constexpr Xoshiro256pp(std::uint64_t seed) : s_{} {
    SplitMix64 seeder(seed);
    for (auto& word : s_) word = seeder.next();
  }

  // Takes a full state as it stands (must not be all zero).
  explicit constexpr Xoshiro256pp(const State& state) : s_(state) {}

  constexpr std::uint64_t next() {
    const std::uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

  // Uniform in [0, 1) with 53 random bits: (next() >> 11) · 2^−53.
  constexpr double next_unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  constexpr const State& state() const { return s_; }

 private:
  static constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  State s_;
};

}  // namespace tessarine::base
