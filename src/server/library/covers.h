// Covers for the library, the output folder and the archive.
//
// `cover_reply` answers GET "/api/cover": the path is guarded against the
// music folders, then the output and archive folders (each when set), and
// the answer — a picture or "no cover" — is kept in `AppState::covers`, so
// each path costs one search. The search (`cover_for_path`) tries a track's
// own embedded picture, eight fixed file names in the folder, the embedded
// pictures of the folder's first three audio files by path, and then the
// folder's first sub-folder.
//
// Nothing decodes an image: a picture is recognised by its first bytes (JPEG
// or PNG) and sent as stored. Only regular files (links followed) are opened,
// and a cover file or an embedded tag is read up to 16 MiB at most, so a FIFO,
// a device or a huge file named like a cover or a track is passed over.
// Nothing here fails: every problem ends in "no cover". Thread-safe; the cover
// cache's lock is held only for its lookup and its insertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/types.h"
#include "server/state/app_state.h"

namespace tessarine::server {

// "image/jpeg" for FF D8 FF, "image/png" for 89 50 4E 47, else none.
std::optional<std::string> sniff_image_mime(std::span<const std::uint8_t> bytes);

// The picture shares `bytes`. When its last holder lets a picture of
// kReturnedPictureBytes or more go, the whole memory pages of its bytes go
// back to the system before they are freed: the cache drops such pictures to
// stay within its budget, and the allocator would otherwise keep much of
// their memory (glibc keeps up to twice the largest freed mapping, 30 MiB
// after one 15 MiB picture, at the top of each thread arena, which even
// malloc_trim leaves), adding up to far more than the budget.
inline constexpr std::size_t kReturnedPictureBytes = std::size_t{1} << 20;
CoverImage make_cover_image(std::vector<std::uint8_t> bytes, std::string mime);

// Pictures of type 3 (front cover) first; the order within each group kept.
void front_cover_first(std::vector<io::Picture>& pictures);

// The first APIC frame's picture of an ID3v2 tag (the whole tag, header
// included): frame sizes synchsafe for version 4, plain big-endian otherwise.
// None when the first APIC frame is malformed or holds neither JPEG nor PNG.
std::optional<CoverImage> id3_cover(std::span<const std::uint8_t> tag);

// The embedded picture of one audio file: the ID3v2 tag at a DSF file's
// metadata pointer, else the front-most recognisable picture that
// `io::read_track_info` finds.
std::optional<CoverImage> embedded_cover(const std::filesystem::path& path);

// The cover search for an accepted path (a file or a folder).
std::optional<CoverImage> cover_for_path(const std::filesystem::path& path);

// GET "/api/cover": the picture, or none for the "no cover" reply (404, or
// 204 when asked for, router.h). A refused path is answered none and not
// cached.
std::optional<CoverImage> cover_reply(AppState& state, std::string_view path_text);

}  // namespace tessarine::server
