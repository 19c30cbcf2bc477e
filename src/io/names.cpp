/*
 * Reads tags from a track's path: the file name gives track, disc, artist and title, and the
 * folder above gives a disc number and album facts. When that folder is a disc folder ("CD 2"),
 * the album facts come from the folder above it; otherwise from the folder itself. Names are
 * decoded lossily to UTF-32 for parsing and encoded back to UTF-8. fill_tags_from_names adds only
 * tags the list lacks and returns the labels of what it added, each label once.
 */
#include "io/names.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "io/utf8.h"

namespace tessarine::io {

namespace {

// Labels are returned to the caller to name the kinds of tags filled; track and disc numbers share
// one label.
constexpr std::string_view kLabelTitle = "Titel";
constexpr std::string_view kLabelNumber = "Nummer";
constexpr std::string_view kLabelArtist = "Interpret";
constexpr std::string_view kLabelAlbum = "Album";
constexpr std::string_view kLabelYear = "Jahr";

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Only ASCII letters are lowered; every other character passes through unchanged.
char32_t ascii_lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

std::u32string ascii_lower(std::u32string_view text) {
  std::u32string out(text);
  for (char32_t& c : out) c = ascii_lower(c);
  return out;
}

// Decimal digits without leading zeros ("007" → "7", "00" → "0").
std::string without_leading_zeros(std::u32string_view digits) {
  while (digits.size() > 1 && digits.front() == U'0') digits.remove_prefix(1);
  return encode_utf8(digits);
}

// Length of the run of ASCII digits starting at `from`; 0 when `from` is at or past the end.
std::size_t count_digits(std::u32string_view text, std::size_t from) {
  std::size_t n = 0;
  while (from + n < text.size() && is_digit(text[from + n])) ++n;
  return n;
}

// Characters allowed between a file name's number and its title.
bool is_number_separator(char32_t c) {
  return c == U' ' || c == U')' || c == U'-' || c == U'.' || c == U'_';
}

// The first " - " split with both parts trimmed of whitespace, when both are
// non-empty.
std::optional<std::pair<std::u32string, std::u32string>> split_named(std::u32string_view text) {
  // Only the first " - " splits: "A - B - C" gives "A" and "B - C". Both spaces are required, so
  // "A -B" does not split.
  const std::size_t at = text.find(U" - ");
  if (at == std::u32string_view::npos) return std::nullopt;
  const std::u32string_view first = trim_whitespace(text.substr(0, at));
  const std::u32string_view second = trim_whitespace(text.substr(at + 3));
  if (first.empty() || second.empty()) return std::nullopt;
  return std::pair{std::u32string(first), std::u32string(second)};
}

// Words that name a medium or format at the end of an album folder name.
bool is_trailing_noise(std::u32string_view word) {
  // Compared after ASCII lowering, so "FLAC" and "Hi-Res" match too.
  static constexpr std::array<std::u32string_view, 9> kFormatWords = {
      U"cd", U"wav", U"dsd", U"web", U"flac", U"aiff", U"alac", U"hires", U"hi-res"};
  const std::u32string lower = ascii_lower(word);
  if (std::find(kFormatWords.begin(), kFormatWords.end(), lower) != kFormatWords.end()) return true;
  // Year or bit-depth ranges such as "2001-2003", "24-96", "1/2" and a lone "-".
  bool has_mark = false;
  // A word needs at least one '-' or '/' and otherwise only digits: "24-96" is noise, while "2001"
  // and "24bit" are not.
  for (char32_t c : word) {
    if (c == U'-' || c == U'/') {
      has_mark = true;
    } else if (!is_digit(c)) {
      return false;
    }
  }
  return has_mark;
}

// Removes bracketed parts, takes the first "(dddd)" group as the year and
// keeps other parenthesised groups (rule 7 of the name reading).
std::u32string clean_brackets(std::u32string_view name, std::u32string& year) {
  // Square and curly brackets nest by depth and all inside them is dropped, parentheses included;
  // a closing bracket with nothing open is ignored.
  std::u32string result;
  std::optional<std::u32string> group;
  std::size_t depth = 0;
  for (char32_t c : name) {
    if (c == U'[' || c == U'{') {
      ++depth;
      continue;
    }
    if (c == U']' || c == U'}') {
      if (depth > 0) --depth;
      continue;
    }
    if (depth > 0) continue;
    if (c == U'(') {
      group.emplace(1, U'(');
      continue;
    }
    if (c == U')' && group) {
      // "(1999)" leaves the group "(1999" of five characters, so the year becomes "1999". A later
      // year group is dropped, not kept. "(Live)" goes back into the result with its ')'.
      const bool is_year =
          group->size() == 5 && std::all_of(group->begin() + 1, group->end(), is_digit);
      if (is_year) {
        if (year.empty()) year = group->substr(1);
      } else {
        result += *group;
        result += U')';
      }
      group.reset();
      continue;
    }
    if (group) {
      group->push_back(c);
    } else {
      result.push_back(c);
    }
  }
  // An unclosed group is kept with its text but without a closing parenthesis.
  if (group) result += *group;
  return result;
}

// Runs of Unicode whitespace separate words, so no word is empty.
std::vector<std::u32string_view> split_words(std::u32string_view text) {
  std::vector<std::u32string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_unicode_whitespace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_unicode_whitespace(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool is_edge_filler(char32_t c) { return is_unicode_whitespace(c) || c == U'-' || c == U'_'; }

// Path components as the name reading sees them: empty and "." parts dropped,
// ".." kept (it names no folder).
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The `<=` takes the text after the last '/', even when it is empty (then dropped): "./x//y/"
  // gives "x" and "y".
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = end + 1;
  }
  return parts;
}

std::optional<std::string_view> named_component(const std::vector<std::string_view>& parts,
                                                std::size_t from_end) {
  // `from_end` 0 is the last component. A ".." there yields no name rather than falling back to an
  // earlier component.
  if (parts.size() <= from_end) return std::nullopt;
  const std::string_view part = parts[parts.size() - 1 - from_end];
  if (part == "..") return std::nullopt;
  return part;
}

// The name before its last '.', or the whole name when its only '.' is first.
std::string_view file_stem(std::string_view name) {
  // "01 Song.flac" gives "01 Song", "a.b.c" gives "a.b" and ".hidden" stays whole.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

void fill_tag(std::vector<std::string>& labels, TagList& tags, std::string_view key,
              const std::optional<std::string>& value, std::string_view label) {
  // Existing tags are never replaced, and empty values add nothing. Several keys sharing a label
  // add that label once.
  if (!value || value->empty()) return;
  if (tag_value(tags, key)) return;
  add_tag(tags, Tag{std::string(key), *value});
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.emplace_back(label);
}

// Unlike split_named, parts are not trimmed and may be empty: "A - " gives "A" and "".
std::optional<std::pair<std::string, std::string>> split_at_dash(std::string_view text) {
  const std::size_t at = text.find(" - ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(text.substr(0, at)), std::string(text.substr(at + 3))};
}

FileNameFacts parse_file_stem(std::string_view stem) {
  const std::u32string decoded = decode_utf8_lossy(stem);
  const std::u32string_view name = trim_whitespace(decoded);
  FileNameFacts facts;

  std::u32string_view title = name;
  // Only 1 to 3 leading digits count as a number, so "1984 Song" keeps its whole text as the
  // title.
  const std::size_t lead = count_digits(name, 0);
  if (lead >= 1 && lead <= 3) {
    std::u32string_view track = name.substr(0, lead);
    std::u32string_view disc;
    std::size_t pos = lead;
    // "1-05 - A - B": one digit, a '-', then two digits make disc "1" and track "05". With fewer
    // than two digits after the '-' (as in "01-2"), the '-' is treated as a separator instead.
    if (pos < name.size() && name[pos] == U'-') {
      const std::size_t after = count_digits(name, pos + 1);
      if (after >= 2) {
        disc = track;
        track = name.substr(pos + 1, after);
        pos += 1 + after;
      }
    }
    const std::size_t separators_start = pos;
    while (pos < name.size() && is_number_separator(name[pos])) ++pos;
    // The number counts only if a separator follows it and text remains. A bare "07" stays a title
    // with no track. For "1-05 - A - B" the title becomes "A - B", the track "5" and the disc "1".
    if (pos > separators_start && pos < name.size()) {
      title = name.substr(pos);
      facts.track = without_leading_zeros(track);
      if (!disc.empty()) facts.disc = without_leading_zeros(disc);
    }
  }

  if (auto split = split_named(title)) {
    facts.artist = encode_utf8(split->first);
    facts.title = encode_utf8(split->second);
  } else {
    facts.title = encode_utf8(trim_whitespace(title));
  }
  return facts;
}

std::optional<std::uint32_t> disc_folder_number(std::string_view name) {
  // Accepted forms: "CD 2" gives 2 and "Disc-03" gives 3. "cd", "cd2a" and "Disco" give nothing.
  std::u32string lower = ascii_lower(decode_utf8_lossy(name));
  // The one non-ASCII letter whose Unicode lower case is an ASCII letter of
  // "cd", "disc" or "disk": KELVIN SIGN lowers to 'k'.
  std::replace(lower.begin(), lower.end(), U'\u212A', U'k');
  std::u32string_view rest = lower;
  if (rest.starts_with(U"cd")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with(U"disc") || rest.starts_with(U"disk")) {
    rest.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  while (!rest.empty() && (rest.front() == U' ' || rest.front() == U'-' || rest.front() == U'.' ||
                           rest.front() == U'_')) {
    rest.remove_prefix(1);
  }
  // A single '+' before the digits is allowed after the separators, as in "cd +2".
  if (!rest.empty() && rest.front() == U'+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char32_t c : rest) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - U'0');
    // The check after each digit keeps the value at or below UINT32_MAX before the next step. So
    // `value * 10 + 9` always fits the 64-bit type.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

AlbumFolderFacts parse_album_folder(std::string_view name) {
  AlbumFolderFacts facts;
  std::u32string year;
  const std::u32string cleaned = clean_brackets(decode_utf8_lossy(name), year);
  facts.year = encode_utf8(year);

  // Noise is popped from the end only, until a word is not noise. "Artist - Album [Deluxe] (2001)
  // - FLAC" becomes the words Artist, -, Album, -, FLAC. Popping "FLAC" and then the lone "-"
  // leaves "Artist - Album", with year 2001.
  std::vector<std::u32string_view> words = split_words(cleaned);
  while (!words.empty() && is_trailing_noise(words.back())) words.pop_back();
  std::u32string joined;
  for (std::u32string_view word : words) {
    if (!joined.empty()) joined.push_back(U' ');
    joined += word;
  }
  std::u32string_view text = joined;
  while (!text.empty() && is_edge_filler(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_edge_filler(text.back())) text.remove_suffix(1);

  if (auto split = split_named(text)) {
    facts.artist = encode_utf8(split->first);
    facts.album = encode_utf8(split->second);
  } else {
    facts.album = encode_utf8(text);
  }
  return facts;
}

std::vector<std::string> fill_tags_from_names(const std::filesystem::path& path, TagList& tags) {
  const std::vector<std::string_view> parts = path_components(path.native());

  FileNameFacts file;
  if (auto name = named_component(parts, 0)) file = parse_file_stem(file_stem(*name));

  std::string folder_disc;
  AlbumFolderFacts album;
  // A disc-folder parent moves the album lookup one level up. If that level is missing or "..", no
  // album facts are read.
  if (auto folder = named_component(parts, 1)) {
    std::optional<std::string_view> album_folder = folder;
    if (auto disc = disc_folder_number(*folder)) {
      folder_disc = std::to_string(*disc);
      album_folder = named_component(parts, 2);
    }
    if (album_folder) album = parse_album_folder(*album_folder);
  }

  std::vector<std::string> labels;
  fill_tag(labels, tags, "TITLE", non_empty(file.title), kLabelTitle);
  fill_tag(labels, tags, "TRACKNUMBER", non_empty(file.track), kLabelNumber);
  // The file name's disc number and artist win over the folder's. ALBUMARTIST always comes from
  // the album folder.
  fill_tag(labels, tags, "DISCNUMBER", non_empty(file.disc.empty() ? folder_disc : file.disc),
           kLabelNumber);
  fill_tag(labels, tags, "ARTIST", non_empty(file.artist.empty() ? album.artist : file.artist),
           kLabelArtist);
  fill_tag(labels, tags, "ALBUMARTIST", non_empty(album.artist), kLabelArtist);
  fill_tag(labels, tags, "ALBUM", non_empty(album.album), kLabelAlbum);
  fill_tag(labels, tags, "DATE", non_empty(album.year), kLabelYear);
  return labels;
}

}  // namespace tessarine::io
