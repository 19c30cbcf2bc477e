// Tags and pictures of a source, and its track facts without decoding.
//
// `collect_source_tags` reads the metadata of an opened source with the reader
// that fits the container the demuxer recognised: libFLAC's metadata chain for
// FLAC (Vorbis comments and PICTURE blocks), TagLib for MP4 (the ilst items
// and covr), WAVE (the ID3v2 chunk, then the INFO list) and AIFF (its ID3v2
// chunk); the fields of each come in file order. Keys become upper-case
// Vorbis-comment names: known fields map to their standard names (TITLE,
// TRACKNUMBER …; numbers as plain decimals, "3/12" split into number and
// total), ReplayGain fields are dropped, other keys are kept upper-cased when
// they consist only of A-Z, a-z, 0-9, space, '-' and '_' and their value is
// text (an MP4 number or flag of no standard kind, such as tmpo or cpil, is
// dropped). Damaged metadata is skipped (`skip_unreadable_metadata`); a
// shortage of memory and internal errors pass. The readers of each container
// are in io/tag_readers.h.
//
// `read_track_info` opens the source, reads its header facts and metadata and
// completes the tags from the file and folder names; it never creates a
// decoder or reads audio packets. Errors are those of `open_audio_source`
// and "unknown sample rate".
//
// `read_tags_and_length` gives the `duration` and `tags` of read_track_info,
// equal in every case, value or error, but reads no picture bytes where it
// can: a plainly well-formed FLAC file (the rules are in io/tags_flac.cpp)
// is read from its STREAMINFO and VORBIS_COMMENT blocks and the headers of
// the others, picture data skipped, without a demuxer; every other source,
// and every FLAC file those rules do not cover, goes through read_track_info.
//
// Thread safety: no shared state; calls on different threads are independent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "io/decode.h"
#include "io/types.h"

namespace tessarine::io {

struct SourceTags {
  TagList tags;
  std::vector<Picture> pictures;
};

// Tags of the track `track` of an opened source, then its pictures.
SourceTags collect_source_tags(const OpenedSource& source, int track);

// Runs one tag reader. What damaged metadata makes a library's containers
// give up with (std::length_error for a claimed length that no container can
// hold, std::out_of_range) is skipped, and what was read before it stays.
// Every other exception passes unchanged: a shortage of memory
// (std::bad_alloc), an internal error (base::InternalError), anything else
// unexpected.
void skip_unreadable_metadata(const std::function<void()>& read);

TrackInfo read_track_info(const std::filesystem::path& path);

TagsAndLength read_tags_and_length(const std::filesystem::path& path);

// Adds one source field (its key as the container names it, in any case, and
// its text) by the mapping rules above.
void add_source_tag(TagList& tags, std::string_view raw_key, std::string_view value);

// The MIME type of a picture whose container states none: PNG by its
// signature, else JPEG.
std::string sniff_picture_mime(std::span<const std::uint8_t> data);

// The stored picture type for an ID3v2/FLAC picture type: 1 to 20 kept,
// except 17; 0 (other), 17 and unknown values become 3 (front cover).
std::uint32_t stored_picture_type(std::uint32_t id3_type);

}  // namespace tessarine::io
