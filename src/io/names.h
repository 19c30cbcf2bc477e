// Tags completed from folder and file names.
//
// Many collections are tagged poorly but named well: "03 - Title.flac" in a
// disc folder "CD2" inside "Artist - Album (1999) [24-96 FLAC]". The
// functions here read such names and add the tags they yield to a track's
// `TagList`, never replacing a tag that is present already.
//
// Labels of what was filled are German in both languages: "Titel" (TITLE),
// "Nummer" (TRACKNUMBER, DISCNUMBER), "Interpret" (ARTIST, ALBUMARTIST),
// "Album" (ALBUM), "Jahr" (DATE).
//
// Names that are not valid UTF-8 are read with invalid sequences replaced by
// U+FFFD. Nothing here fails, touches the file system or keeps state; every
// function is safe to call from any thread on distinct tag lists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/types.h"

namespace tessarine::io {

// Completes `tags` from the file name and the folder names of `path` (the
// path is only parsed, never opened). Adds TITLE, TRACKNUMBER, DISCNUMBER,
// ARTIST, ALBUMARTIST, ALBUM and DATE, each only when `tags` has no tag of
// that key. Returns the labels of the kinds filled, each once, in fill order.
std::vector<std::string> fill_tags_from_names(const std::filesystem::path& path, TagList& tags);

// Adds (key, value) to `tags` and `label` to `labels` (unless present) when
// `value` is present and non-empty and `tags` has no tag with `key` yet.
void fill_tag(std::vector<std::string>& labels, TagList& tags, std::string_view key,
              const std::optional<std::string>& value, std::string_view label);

// The parts before and after the first " - " in `text`, or none without one.
std::optional<std::pair<std::string, std::string>> split_at_dash(std::string_view text);

// What a file name yields (the stem, before its last '.'); empty fields were
// not recognised. Numbers are decimal without leading zeros.
struct FileNameFacts {
  std::string title;
  std::string track;
  std::string disc;
  std::string artist;
};

// Reads the stem of a file name such as "1-05 Some Artist - Intro".
FileNameFacts parse_file_stem(std::string_view stem);

// What the album folder name yields after cleaning.
struct AlbumFolderFacts {
  std::string artist;
  std::string album;
  std::string year;  // four digits
};

// Reads an album folder name such as "Artist - Album (1999) [24-96 FLAC]".
AlbumFolderFacts parse_album_folder(std::string_view name);

// The disc number of a disc folder name ("CD2", "Disc 02", "disk_3"), or none
// when the name is no disc folder.
std::optional<std::uint32_t> disc_folder_number(std::string_view name);

}  // namespace tessarine::io
