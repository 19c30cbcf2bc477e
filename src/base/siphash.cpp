/*
 * Computes SipHash-1-3. The key is mixed into four state words, and each whole 8-byte block is
 * read little-endian and compressed with one round. A last block carries the tail and the length,
 * then v2 is flipped and three rounds run before the four words are folded.
 */
#include "base/siphash.h"

#include <bit>

namespace tessarine::base {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Little-endian word of up to 8 bytes.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t word = 0;
  // With n = 0 the word stays 0, so a length that is a multiple of 8 still gets a last block
  // holding only the length.
  for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  return word;
}

}  // namespace

std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> bytes) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
          key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  // Rounds down to whole blocks: 13 bytes give whole = 8, one full block, then a last block of 5
  // bytes with 13 in its top byte.
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(bytes.data() + i, 8));
  // Last block: the remaining bytes and the length's low byte on top.
  const std::uint64_t last =
      load_le(bytes.data() + whole, bytes.size() - whole) | (std::uint64_t{bytes.size()} << 56);
  s.compress(last);
  // Starts finalisation; the three rounds after it complete the 1-3 scheme.
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tessarine::base
