// Cover image files beside a track.
//
// When a source carries no embedded picture, the engine looks in its folder
// for "cover", "folder", "front" or "albumart" (in that priority, ASCII case
// ignored) with the extension jpg, jpeg or png, and embeds the first file that
// really is a JPEG or PNG image. The pixel size comes from the image header;
// the image is never decoded.
//
// Only regular files (links followed) of at most `kMaxCoverBytes` are read,
// so a FIFO, a device or a link to /dev/zero under a cover name is passed
// over instead of blocking or filling memory.
//
// Nothing here reports errors: an unreadable folder or file and unrecognised
// contents all lead to "no cover". No state is kept; all functions are safe
// to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "io/types.h"

namespace tessarine::io {

// Largest cover file that is read (16 MiB); larger files are passed over.
inline constexpr std::uint64_t kMaxCoverBytes = 16ull * 1024 * 1024;

// The whole file when it is a regular file (links followed) of at most
// `kMaxCoverBytes`; none on any failure. The path is checked before it is
// opened, so a FIFO or device is never opened, and the open descriptor is
// checked again (O_NONBLOCK keeps a FIFO swapped in meanwhile from blocking
// the open). Reading stops past the limit in case the file grows.
std::optional<std::vector<std::uint8_t>> read_cover_file(const std::filesystem::path& path);

// The first acceptable cover file in `folder`, as a front-cover `Picture`
// (type 3) holding the whole file, or none.
std::optional<Picture> find_folder_cover(const std::filesystem::path& folder);

// True when the last component of `entry` has one of the four cover stems and
// one of the three image extensions.
bool is_cover_candidate(const std::filesystem::path& entry);

// The priority of the stem of `path`'s last component, lower first: cover 0,
// folder 1, front 2, albumart 3; any other stem ranks 4.
std::uint32_t cover_rank(const std::filesystem::path& path);

// Pixel size (width, height) from a JPEG's first frame header, or none when
// `data` is not a JPEG or the walk to the frame header fails.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(
    std::span<const std::uint8_t> data);

// Pixel size (width, height) from a PNG's IHDR fields, or none when `data` is
// not a PNG of at least 24 bytes.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> data);

// `data` as a front-cover picture when it is a JPEG (checked first) or a PNG
// whose size can be read; none otherwise. Data that begins like a JPEG is
// never tried as PNG.
std::optional<Picture> cover_picture(std::vector<std::uint8_t> data);

}  // namespace tessarine::io
