// Helpers for the source-reading tests: fixture paths, a minimal WAV writer
// for hand-made edge cases and patched FLAC copies. Folders and runs (of the
// encoders that serve as independent oracles) come from tests/support.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_folder.h"

namespace tessarine::io::testing {

inline std::filesystem::path source(const std::string& name) {
  return std::filesystem::path(TESSARINE_TEST_DATA) / "sources" / name;
}

inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A plain RIFF/WAVE file: "fmt " with the given format tag (1 = integer PCM,
// 3 = IEEE float …) and a "data" chunk holding `data` unchanged.
inline void write_wav(const std::filesystem::path& path, std::uint16_t format_tag,
                      std::uint16_t channels, std::uint32_t rate_hz, std::uint16_t bits,
                      const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out;
  const std::uint16_t block_align = static_cast<std::uint16_t>(channels * bits / 8);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  put_le(out, 4 + 8 + 16 + 8 + data.size() + (data.size() & 1), 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(out, 16, 4);
  put_le(out, format_tag, 2);
  put_le(out, channels, 2);
  put_le(out, rate_hz, 4);
  put_le(out, std::uint64_t{rate_hz} * block_align, 4);
  put_le(out, block_align, 2);
  put_le(out, bits, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  put_le(out, data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() & 1) out.push_back(0);
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

// Appends a chunk (padded to an even length) to a RIFF file and corrects the
// RIFF size.
inline void append_riff_chunk(const std::filesystem::path& path, const std::string& id,
                              const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> chunk(id.begin(), id.end());
  put_le(chunk, body.size(), 4);
  chunk.insert(chunk.end(), body.begin(), body.end());
  if (body.size() & 1) chunk.push_back(0);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(file.tellp()) + chunk.size() - 8;
  file.write(reinterpret_cast<const char*>(chunk.data()),
             static_cast<std::streamsize>(chunk.size()));
  std::vector<std::uint8_t> riff_size;
  put_le(riff_size, size, 4);
  file.seekp(4);
  file.write(reinterpret_cast<const char*>(riff_size.data()), 4);
  if (!file) throw std::runtime_error("cannot extend " + path.string());
}

// Copies the fixture plain24.flac (whose STREAMINFO block starts at byte 8)
// to `to` and lets `change` edit `count` bytes from byte `offset` on.
template <class Change>
void patched_flac_copy(const std::filesystem::path& to, std::uint64_t offset, std::size_t count,
                       Change change) {
  std::filesystem::copy_file(source("plain24.flac"), to);
  std::fstream file(to, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> bytes(count);
  file.seekg(static_cast<std::streamoff>(offset));
  file.read(bytes.data(), static_cast<std::streamsize>(count));
  change(bytes);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(count));
  if (!file) throw std::runtime_error("cannot patch " + to.string());
}

// Overwrites bytes of `path` from byte `offset` on.
inline void patched_copy(const std::filesystem::path& path, std::uint64_t offset,
                         const std::vector<std::uint8_t>& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot patch " + path.string());
}

// A copy of plain24.flac whose STREAMINFO states a sample rate of 0 (the 20
// bits from byte 18 of the file).
inline void flac_copy_with_zero_rate(const std::filesystem::path& to) {
  patched_flac_copy(to, 18, 3, [](std::vector<char>& b) {
    b[0] = 0;
    b[1] = 0;
    b[2] = static_cast<char>(b[2] & 0x0F);
  });
}

// A copy of plain24.flac whose STREAMINFO states no length (the 36-bit total
// sample count: low nibble of byte 21 and bytes 22-25 of the file).
inline void flac_copy_without_length(const std::filesystem::path& to) {
  patched_flac_copy(to, 21, 5, [](std::vector<char>& b) {
    b[0] = static_cast<char>(b[0] & 0xF0);
    std::fill(b.begin() + 1, b.end(), 0);
  });
}

}  // namespace tessarine::io::testing
