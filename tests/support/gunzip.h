// Test helper: decoders for gzip bodies that the server's own code does not
// share: zlib's inflate (the server only deflates) and gzip(1) run on the
// bytes written to a file.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/child_process.h"
#include "support/file_bytes.h"

namespace tessarine::test {

// The bytes of one gzip member that makes up all of `data` (trailing bytes
// after it count as a fault); nothing when zlib refuses it (bad data, a
// wrong CRC or length).
inline std::optional<std::string> inflate_gzip(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int result = Z_OK;
  while (result == Z_OK) {
    char buffer[16384];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;  // cut short
  }
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}

// gzip -dc of `data`, written to a file in `folder`; nothing when gzip fails.
inline std::optional<std::string> gzip_tool_decode(std::string_view data,
                                                   const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "body.gz";
  write_bytes(file, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  const Outcome run = run_shell("gzip -dc " + shell_quote(file.string()), folder);
  if (run.status != 0) return std::nullopt;
  return run.out;
}

}  // namespace tessarine::test
