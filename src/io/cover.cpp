/*
 * Looks for a cover picture in a folder and reads it. Entries named cover, folder, front or
 * albumart with a jpg, jpeg or png extension (ASCII case ignored) are collected and ordered by
 * that stem order. They are then read one after another, and the first whose bytes give a JPEG or
 * PNG size becomes the Picture. Every step reports failure as an empty optional rather than
 * throwing, so an unusable candidate only moves the search on to the next one.
 */
#include "io/cover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/ascii.h"
#include "base/unique_fd.h"

namespace tessarine::io {

namespace {

// The order of the stems is the rank used by cover_rank: "cover" is 0 and is tried first.
constexpr std::array<std::string_view, 4> kCoverStems = {"cover", "folder", "front", "albumart"};
constexpr std::array<std::string_view, 3> kCoverExtensions = {"jpg", "jpeg", "png"};
constexpr std::uint32_t kFrontCover = 3;

// The position of `word` in `list`, ASCII case ignored; the list's size when
// it is not there.
template <std::size_t N>
std::size_t position_in(const std::array<std::string_view, N>& list, std::string_view word) {
  // Returns N when the word is absent. Example: "Cover" in kCoverStems gives 0, while "art" gives
  // 4.
  const auto it = std::find_if(list.begin(), list.end(), [&](std::string_view entry) {
    return base::equals_ignoring_ascii_case(entry, word);
  });
  return static_cast<std::size_t>(it - list.begin());
}

struct StemAndExtension {
  std::string stem;
  std::optional<std::string> extension;
};

// Splits the last component at its last '.'; a name whose only '.' is its
// first character has no extension.
std::optional<StemAndExtension> split_name(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // An empty filename (a path ending in a separator), "." and ".." have no parts at all.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // ".png" becomes stem ".png" with no extension, so it is never a candidate.
  if (dot == std::string::npos || dot == 0) return StemAndExtension{name, {}};
  // "a.b.png" gives stem "a.b" and extension "png"; "cover.JPG" gives "cover" and "JPG".
  return StemAndExtension{name.substr(0, dot), name.substr(dot + 1)};
}

std::uint32_t be16(std::span<const std::uint8_t> data, std::size_t at) {
  return (std::uint32_t{data[at]} << 8) | data[at + 1];
}

std::uint32_t be32(std::span<const std::uint8_t> data, std::size_t at) {
  return (be16(data, at) << 16) | be16(data, at + 2);
}

bool starts_like_jpeg(std::span<const std::uint8_t> data) {
  return data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

bool is_small_regular(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= 0 &&
         static_cast<std::uint64_t>(st.st_size) <= kMaxCoverBytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_cover_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !is_small_regular(st)) return std::nullopt;
  // The second check after fstat applies to the file actually opened, since the path may have
  // changed since the stat.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  if (::fstat(fd.get(), &st) != 0 || !is_small_regular(st)) return std::nullopt;

  // One byte beyond the stated size, so a file that grew after fstat fills the buffer. The buffer
  // then grows by doubling, up to the limit plus one; reading past the limit returns nothing.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == data.size()) {
      if (data.size() > kMaxCoverBytes) return std::nullopt;
      data.resize(std::min<std::size_t>(data.size() * 2, kMaxCoverBytes + 1));
    }
    const ssize_t got = ::read(fd.get(), data.data() + filled, data.size() - filled);
    if (got < 0) {
      // An interrupted read is retried; any other read error gives nothing.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxCoverBytes) return std::nullopt;
  data.resize(filled);
  return data;
}

bool is_cover_candidate(const std::filesystem::path& entry) {
  const auto parts = split_name(entry);
  if (!parts || !parts->extension) return false;
  return position_in(kCoverStems, parts->stem) < kCoverStems.size() &&
         position_in(kCoverExtensions, *parts->extension) < kCoverExtensions.size();
}

std::uint32_t cover_rank(const std::filesystem::path& path) {
  const auto parts = split_name(path);
  // Names without parts rank as N and sort after every stem.
  if (!parts) return static_cast<std::uint32_t>(kCoverStems.size());
  return static_cast<std::uint32_t>(position_in(kCoverStems, parts->stem));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(
    std::span<const std::uint8_t> data) {
  // At least 12 bytes, which covers SOI and one full frame-header prefix.
  if (!starts_like_jpeg(data) || data.size() < 12) return std::nullopt;
  // Walk the marker segments from the first one after SOI. Every position
  // examined must leave room for a whole frame-header prefix (p + 9 < size).
  std::size_t p = 2;
  for (;;) {
    // Keeps p + 5 through p + 8 in range for the size fields read below.
    if (p + 9 >= data.size()) return std::nullopt;
    if (data[p] != 0xFF) return std::nullopt;
    const std::uint8_t marker = data[p + 1];
    if (marker == 0xFF) {  // fill byte
      p += 1;
      continue;
    }
    // SOF0..SOF15, except DHT (C4), JPG (C8) and DAC (CC), which share the range.
    const bool frame_header =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    // After marker, length and precision come height at p + 5 and width at p + 7; the pair is
    // returned as (width, height).
    if (frame_header) return std::pair{be16(data, p + 7), be16(data, p + 5)};
    // Skips the two marker bytes plus the segment length, which counts its own two bytes. Example:
    // p = 2 with length 16 moves p to 20.
    p += 2 + be16(data, p + 2);
  }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(
    std::span<const std::uint8_t> data) {
  static constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47,
                                                                0x0D, 0x0A, 0x1A, 0x0A};
  // 24 bytes cover the signature (8), the first chunk's length and type (8), then width at 16 and
  // height at 20.
  if (data.size() < 24 || !std::equal(kPngSignature.begin(), kPngSignature.end(), data.begin())) {
    return std::nullopt;
  }
  return std::pair{be32(data, 16), be32(data, 20)};
}

std::optional<Picture> cover_picture(std::vector<std::uint8_t> data) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  const char* mime = nullptr;
  // The type is decided by the bytes, not the extension, so a ".jpg" holding PNG data is still
  // accepted, as image/png.
  if (starts_like_jpeg(data)) {
    size = jpeg_size(data);
    mime = "image/jpeg";
  } else {
    size = png_size(data);
    mime = "image/png";
  }
  if (!size) return std::nullopt;
  Picture picture;
  picture.mime = mime;
  picture.data = std::move(data);
  picture.picture_type = kFrontCover;
  picture.width = size->first;
  picture.height = size->second;
  return picture;
}

std::optional<Picture> find_folder_cover(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> candidates;
  // An error while iterating ends the scan but keeps the candidates found so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_cover_candidate(it->path())) candidates.push_back(it->path());
  }
  // A stable sort keeps the directory's listing order among equal ranks, such as cover.png and
  // cover.jpg.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return cover_rank(a) < cover_rank(b); });
  for (const auto& candidate : candidates) {
    auto data = read_cover_file(candidate);
    if (!data) continue;
    if (auto picture = cover_picture(std::move(*data))) return picture;
  }
  return std::nullopt;
}

}  // namespace tessarine::io
