// SipHash-1-3: a keyed 64-bit hash of a byte string.
//
// One compression round per 8-byte block and three finalisation rounds, after
// Aumasson and Bernstein's SipHash with the round counts lowered as in Rust's
// standard hasher. Used for the page fingerprint (both keys 0) and for hash
// maps whose keys come from outside (a random key per process, so that nobody
// can choose keys that collide). Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tessarine::base {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> bytes);

inline std::uint64_t siphash13(SipKey key, std::string_view text) {
  return siphash13(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace tessarine::base
