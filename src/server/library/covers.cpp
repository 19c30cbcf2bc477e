/*
 * Finds a cover image for a path in a library, the output folder or the archive, and wraps it in
 * the shared value that replies hand out. `cover_reply` resolves the requested text against those
 * roots, answers from the cover cache when it can, and otherwise asks `cover_for_path` and caches
 * the result, even an absent one. `cover_for_path` tries, in order, the file's own embedded
 * picture, fixed cover file names in its folder, the embedded pictures of the first audio files in
 * path order, and, for a folder, its first sub-folder. For a DSF file, the embedded picture comes
 * from the ID3 tag that its header points to, which is parsed here. A picture counts only when its
 * leading bytes show JPEG or PNG.
 */
#include "server/library/covers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/input_plan.h"
#include "engine/path_order.h"
#include "io/cover.h"
#include "io/tags.h"
#include "server/library/entry_rules.h"
#include "server/library/file_read.h"
#include "server/library/guard.h"

namespace tessarine::server {

namespace fs = std::filesystem;

namespace {

// Tried in this order; the first file that reads and sniffs as JPEG or PNG wins.
constexpr std::array<std::string_view, 8> kCoverNames{"folder.jpg", "cover.jpg", "front.jpg",
                                                      "Folder.jpg", "Cover.jpg", "Front.jpg",
                                                      "cover.png",  "folder.png"};
// Bounds the tag reads: only the first three audio files in path order are opened.
constexpr std::size_t kAudioFilesTried = 3;
// Recursion into first sub-folders stops once the path has this many components.
constexpr std::size_t kMaxCoverDepth = 64;  // components of a folder searched into
// The metadata pointer is read as 8 little-endian bytes at kMetadataPointerAt, so the header must
// hold at least kDsfHeaderBytes.
constexpr std::size_t kDsfHeaderBytes = 28;
constexpr std::size_t kMetadataPointerAt = 20;
constexpr std::uint32_t kFrontCover = 3;

// Reads four bytes big-endian from `at`. With `synchsafe`, only the low 7 bits of each byte count,
// so 00 00 02 01 gives 2*128+1 = 257, but 513 without. The caller guarantees `at + 4` is in range.
std::uint64_t frame_size(std::span<const std::uint8_t> bytes, std::size_t at, bool synchsafe) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = synchsafe ? (value << 7) | (bytes[at + i] & 0x7Fu) : (value << 8) | bytes[at + i];
  }
  return value;
}

// Copies the bytes, because the span may point into a larger tag buffer.
std::optional<CoverImage> sniffed_cover(std::span<const std::uint8_t> bytes) {
  std::optional<std::string> mime = sniff_image_mime(bytes);
  if (!mime) return std::nullopt;
  return make_cover_image(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(*mime));
}

// The image bytes of an APIC frame body: encoding, MIME text and 0, picture
// type, description and its terminator (two zero bytes at an even distance
// for the UTF-16 encodings 1 and 2), then the image.
std::optional<CoverImage> apic_cover(std::span<const std::uint8_t> body) {
  // The MIME text starts after the encoding byte, and a body without its terminator, picture type
  // or description terminator yields no cover.
  if (body.size() < 2) return std::nullopt;
  const auto mime_end = std::find(body.begin() + 1, body.end(), std::uint8_t{0});
  if (mime_end == body.end()) return std::nullopt;
  const std::size_t type_at = static_cast<std::size_t>(mime_end - body.begin()) + 1;
  if (type_at >= body.size()) return std::nullopt;
  const std::size_t description = type_at + 1;
  std::optional<std::size_t> image;
  if (body[0] == 1 || body[0] == 2) {
    // Steps by two from the description start, so a zero pair straddling two characters is not
    // taken as the terminator.
    for (std::size_t i = description; i + 1 < body.size(); i += 2) {
      if (body[i] == 0 && body[i + 1] == 0) {
        image = i + 2;
        break;
      }
    }
  } else {
    for (std::size_t i = description; i < body.size(); ++i) {
      if (body[i] == 0) {
        image = i + 1;
        break;
      }
    }
  }
  if (!image) return std::nullopt;
  return sniffed_cover(body.subspan(*image));
}

std::optional<CoverImage> dsf_cover(const fs::path& path) {
  if (!is_regular(path)) return std::nullopt;
  const std::optional<io::SourceFile> file = open_regular_file(path);
  if (!file) return std::nullopt;
  const auto header = read_at(*file, 0, kDsfHeaderBytes);
  if (!header || header->size() < kDsfHeaderBytes) return std::nullopt;
  if (!std::equal(header->begin(), header->begin() + 4, "DSD ")) return std::nullopt;
  const std::uint64_t pointer = little_endian(*header, kMetadataPointerAt, 8);
  const std::uint64_t file_bytes = file->size();
  // A zero pointer means there is no tag, and one at or past the end cannot be read.
  if (pointer == 0 || pointer >= file_bytes) return std::nullopt;
  // The read is capped at kMaxCoverBytes, so a frame that runs past the cap fails the size check
  // in `id3_cover`.
  const auto count = static_cast<std::size_t>(std::min(file_bytes - pointer, io::kMaxCoverBytes));
  const auto tag = read_at(*file, pointer, count);
  if (!tag) return std::nullopt;
  return id3_cover(*tag);
}

std::optional<CoverImage> track_cover(const fs::path& path) {
  if (!is_regular(path)) return std::nullopt;
  io::TrackInfo info;
  // Any failure to read the tags just means no cover.
  try {
    info = io::read_track_info(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Front covers come first, and oversized or non-JPEG/PNG pictures are passed over for the next
  // one.
  front_cover_first(info.pictures);
  for (io::Picture& picture : info.pictures) {
    if (picture.data.size() > io::kMaxCoverBytes) continue;
    if (std::optional<std::string> mime = sniff_image_mime(picture.data)) {
      return make_cover_image(std::move(picture.data), std::move(*mime));
    }
  }
  return std::nullopt;
}

// Frees a picture's bytes, a large picture's whole pages given back to the
// system first (covers.h). The pages lie wholly inside the vector's own
// memory, which nothing else uses until it is freed; the allocator's records
// at the edges of its block stay untouched.
void free_picture(const std::vector<std::uint8_t>* picture) {
  if (picture->capacity() >= kReturnedPictureBytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(picture->data());
    // With a page size of 4096, a begin address ending at offset 904 in its page and a capacity of
    // 10000, `first` is 3192 and `last` is 7288, so one whole page is released.
    const std::size_t first = (page - begin % page) % page;  // offsets of whole pages
    const std::size_t last = (begin + picture->capacity()) / page * page - begin;
    if (last > first) {
      auto* bytes = const_cast<std::uint8_t*>(picture->data());
      ::madvise(bytes + first, last - first, MADV_DONTNEED);
    }
  }
  delete picture;
}

}  // namespace

std::optional<std::string> sniff_image_mime(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return "image/jpeg";
  }
  if (bytes.size() >= 4 && bytes[0] == 0x89 && bytes[1] == 0x50 && bytes[2] == 0x4E &&
      bytes[3] == 0x47) {
    return "image/png";
  }
  return std::nullopt;
}

CoverImage make_cover_image(std::vector<std::uint8_t> bytes, std::string mime) {
  // `free_picture` is the deleter, so the bytes are handed back when the last holder lets go.
  return CoverImage{SharedBytes(new std::vector<std::uint8_t>(std::move(bytes)), free_picture),
                    std::move(mime)};
}

void front_cover_first(std::vector<io::Picture>& pictures) {
  // Stable, so pictures keep their tag order within the front and the other group.
  std::stable_partition(pictures.begin(), pictures.end(),
                        [](const io::Picture& p) { return p.picture_type == kFrontCover; });
}

std::optional<CoverImage> id3_cover(std::span<const std::uint8_t> tag) {
  // A tag shorter than 20 bytes is refused, so the frame walk below starts with at least one frame
  // header.
  if (tag.size() < 10 || !std::equal(tag.begin(), tag.begin() + 3, "ID3")) return std::nullopt;
  if (tag.size() < 20) return std::nullopt;
  // Only ID3 version 4 (the byte after "ID3") stores frame sizes synchsafe; frame headers are 4
  // bytes of id, 4 of size and 2 of flags, after the 10-byte tag header.
  const bool synchsafe = tag[3] == 4;
  std::size_t at = 10;
  while (tag.size() - at >= 10) {
    // A zero byte where a frame id should be marks padding, so the walk ends there.
    if (tag[at] == 0) return std::nullopt;
    const std::uint64_t size = frame_size(tag, at + 4, synchsafe);
    // A frame claiming more bytes than remain ends the search rather than reading past the tag.
    if (size > tag.size() - at - 10) return std::nullopt;
    const auto body = tag.subspan(at + 10, static_cast<std::size_t>(size));
    if (std::equal(tag.begin() + static_cast<std::ptrdiff_t>(at),
                   tag.begin() + static_cast<std::ptrdiff_t>(at) + 4, "APIC")) {
      // Only the first APIC frame is looked at, whatever its picture type.
      return apic_cover(body);
    }
    at += 10 + static_cast<std::size_t>(size);
  }
  return std::nullopt;
}

std::optional<CoverImage> embedded_cover(const fs::path& path) {
  // DSF files are recognised by their extension alone.
  if (engine::has_extension(path, kDsfExtension)) return dsf_cover(path);
  return track_cover(path);
}

std::optional<CoverImage> cover_for_path(const fs::path& path) {
  const bool path_is_folder = is_folder(path);
  const fs::path folder = path_is_folder ? path : path.parent_path();
  // A bare file name has an empty parent and therefore no folder to search.
  if (folder.empty()) return std::nullopt;
  if (is_regular(path)) {
    if (auto cover = embedded_cover(path)) return cover;
  }
  for (std::string_view name : kCoverNames) {
    std::optional<std::vector<std::uint8_t>> bytes = io::read_cover_file(folder / name);
    if (!bytes) continue;
    if (std::optional<std::string> mime = sniff_image_mime(*bytes)) {
      return make_cover_image(std::move(*bytes), std::move(*mime));
    }
  }

  std::error_code error;
  FolderReader reader(folder, error);
  // An unreadable folder ends the search with no cover.
  if (error) return std::nullopt;
  std::vector<FolderEntry> entries;
  while (std::optional<FolderEntry> entry = reader.next()) entries.push_back(std::move(*entry));
  std::vector<fs::path> audio = audio_file_paths(entries);
  std::stable_sort(audio.begin(), audio.end(), engine::path_less);
  for (std::size_t i = 0; i < std::min(audio.size(), kAudioFilesTried); ++i) {
    if (auto cover = embedded_cover(audio[i])) return cover;
  }

  // Files stop here; only a folder goes on into a sub-folder.
  if (!path_is_folder) return std::nullopt;
  // The listing above stands for the second one: the first folder entry in
  // listing order, without sorting or name filter.
  const auto first = std::find_if(entries.begin(), entries.end(), is_dir_follow);
  if (first == entries.end()) return std::nullopt;
  if (engine::path_components(path).size() >= kMaxCoverDepth) return std::nullopt;
  return cover_for_path(first->path);
}

std::optional<CoverImage> cover_reply(AppState& state, std::string_view path_text) {
  std::vector<fs::path> roots = setup_libraries(state);
  if (auto output = try_setup_output(state)) roots.push_back(std::move(*output));
  if (auto archive = try_setup_archive(state)) roots.push_back(std::move(*archive));
  fs::path path;
  try {
    // A path that lies outside every root, or otherwise fails to resolve, yields no cover and is
    // not cached.
    path = resolve_shared_path(path_text, roots);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (auto cached = state.covers.find(path)) return std::move(*cached);
  std::optional<CoverImage> cover = cover_for_path(path);
  // A miss is cached as well, so the same empty search is not repeated.
  state.covers.store(path, cover);
  return cover;
}

}  // namespace tessarine::server
