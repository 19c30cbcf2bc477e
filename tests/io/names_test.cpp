/*
 * Checks how tags are derived from a track's path: file names, folder names, the rule for filling
 * one tag, splitting at a spaced dash, parsing album and disc folders, and the UTF-8 decoding the
 * names go through. Each table case runs fill_tags_from_names into a fresh TagList and compares
 * the rendered list in order. The expected lists show new keys appended in a fixed order (TITLE,
 * TRACKNUMBER, DISCNUMBER, ARTIST, ALBUMARTIST, ALBUM, DATE), after any tags that were already
 * there.
 */
#include "io/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/utf8.h"

namespace tessarine::io {
namespace {

// Every tag that the name reading adds, rendered "KEY=value" in list order.
std::vector<std::string> rendered(const TagList& tags) {
  std::vector<std::string> out;
  // Rendering keeps duplicates and order, so the comparisons also check where each tag landed and
  // that none was added twice.
  for (const Tag& t : tags) out.push_back(t.key + "=" + t.value);
  return out;
}

struct FileCase {
  const char* name;
  std::vector<std::string> tags;
};

TEST(NamesFromFile, FileNameTable) {
  // A track number needs a separator after its digits ("03Title" stays whole), and four digits are
  // no track number. "1-05" is disc 1, track 5, but "1-5" reads only 1 as the track. A byte that
  // is not valid UTF-8, like the lone E9, becomes U+FFFD, encoded as EF BF BD.
  const std::vector<FileCase> cases = {
      {"03 - Title.flac", {"TITLE=Title", "TRACKNUMBER=3"}},
      {"3.Title.flac", {"TITLE=Title", "TRACKNUMBER=3"}},
      {"03_Title.flac", {"TITLE=Title", "TRACKNUMBER=3"}},
      {"03)Title.flac", {"TITLE=Title", "TRACKNUMBER=3"}},
      {"03Title.flac", {"TITLE=03Title"}},
      {"03.flac", {"TITLE=03"}},
      {"03 -.flac", {"TITLE=03 -"}},
      {"1234 Title.flac", {"TITLE=1234 Title"}},
      {"1-05 Intro.flac", {"TITLE=Intro", "TRACKNUMBER=5", "DISCNUMBER=1"}},
      {"1-5 Intro.flac", {"TITLE=5 Intro", "TRACKNUMBER=1"}},
      {"07 - Some Artist - Song.flac", {"TITLE=Song", "TRACKNUMBER=7", "ARTIST=Some Artist"}},
      {"007 - Title.flac", {"TITLE=Title", "TRACKNUMBER=7"}},
      {"00 - Hidden.flac", {"TITLE=Hidden", "TRACKNUMBER=0"}},
      {"  12 . _Title  .flac", {"TITLE=Title", "TRACKNUMBER=12"}},
      {"01-002 x.flac", {"TITLE=x", "TRACKNUMBER=2", "DISCNUMBER=1"}},
      {"Artist - .flac", {"TITLE=Artist -"}},
      {" - Title.flac", {"TITLE=- Title"}},
      {"Plain Title.flac", {"TITLE=Plain Title"}},
      {"Song.name.with.dots.flac", {"TITLE=Song.name.with.dots"}},
      {".hidden", {"TITLE=.hidden"}},
      {"\xE2\x80\x83"
       "05 Em space\xE2\x80\x83.flac",
       {"TITLE=Em space", "TRACKNUMBER=5"}},
      {"04 Caf\xE9.flac", {"TITLE=Caf\xEF\xBF\xBD", "TRACKNUMBER=4"}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TagList tags;
    // The leading "/" puts the file at the root, so no folder adds tags and only the file name is
    // under test.
    fill_tags_from_names(std::string("/") + c.name, tags);
    EXPECT_EQ(rendered(tags), c.tags);
  }
}

struct FolderCase {
  const char* path;  // folders, then the track
  std::vector<std::string> tags;
};

TEST(NamesFromFolders, FolderTable) {
  // A disc folder such as "CD2" gives DISCNUMBER and sends the album lookup one folder up. A
  // number past 32 bits ("CD 4294967296") makes it an ordinary album folder. Bracketed parts and
  // trailing format words are dropped. Of two parenthesised years the first wins, and a disc
  // number in the file name ("1-03") beats the folder's.
  const std::vector<FolderCase> cases = {
      {"/m/Artist - Album (1999) [24-96 FLAC]/CD2/x.flac",
       {"TITLE=x", "DISCNUMBER=2", "ARTIST=Artist", "ALBUMARTIST=Artist", "ALBUM=Album",
        "DATE=1999"}},
      {"/m/Album (Deluxe) (2001)/x.flac", {"TITLE=x", "ALBUM=Album (Deluxe)", "DATE=2001"}},
      {"/m/Album 2001-2003 FLAC/x.flac", {"TITLE=x", "ALBUM=Album"}},
      {"/m/Live - 24 bit FLAC/x.flac",
       {"TITLE=x", "ARTIST=Live", "ALBUMARTIST=Live", "ALBUM=24 bit"}},
      {"/m/CD/x.flac", {"TITLE=x"}},
      {"/m/A/Disc 02/x.flac", {"TITLE=x", "DISCNUMBER=2", "ALBUM=A"}},
      {"/m/A/disk_3/x.flac", {"TITLE=x", "DISCNUMBER=3", "ALBUM=A"}},
      {"/m/A/CDs/x.flac", {"TITLE=x", "ALBUM=CDs"}},
      {"/m/A/Disc One/x.flac", {"TITLE=x", "ALBUM=Disc One"}},
      {"/m/A/cd+4/x.flac", {"TITLE=x", "DISCNUMBER=4", "ALBUM=A"}},
      {"/m/A/CD 4294967296/x.flac", {"TITLE=x", "ALBUM=CD 4294967296"}},
      {"/m/A/CD-.-4294967295/x.flac", {"TITLE=x", "DISCNUMBER=4294967295", "ALBUM=A"}},
      {"/CD1/x.flac", {"TITLE=x", "DISCNUMBER=1"}},
      {"CD1/x.flac", {"TITLE=x", "DISCNUMBER=1"}},
      {"Album/x.flac", {"TITLE=x", "ALBUM=Album"}},
      {"/x.flac", {"TITLE=x"}},
      {"x.flac", {"TITLE=x"}},
      {"../x.flac", {"TITLE=x"}},
      {"/m/Album/./x.flac", {"TITLE=x", "ALBUM=Album"}},
      {"/m/Album/CD2/1-03 y.flac", {"TITLE=y", "TRACKNUMBER=3", "DISCNUMBER=1", "ALBUM=Album"}},
      {"/m/Band - Record/05 - Guest - Song.flac",
       {"TITLE=Song", "TRACKNUMBER=5", "ARTIST=Guest", "ALBUMARTIST=Band", "ALBUM=Record"}},
      {"/m/[Label] Album {remaster} (2004) (1999)/x.flac", {"TITLE=x", "ALBUM=Album", "DATE=2004"}},
      {"/m/Album [a [b] c] x/x.flac", {"TITLE=x", "ALBUM=Album x"}},
      {"/m/Album (foo (2002)/x.flac", {"TITLE=x", "ALBUM=Album", "DATE=2002"}},
      {"/m/Album (open/x.flac", {"TITLE=x", "ALBUM=Album (open"}},
      {"/m/Album ) x/x.flac", {"TITLE=x", "ALBUM=Album ) x"}},
      {"/m/Album (199)/x.flac", {"TITLE=x", "ALBUM=Album (199)"}},
      {"/m/Album -/x.flac", {"TITLE=x", "ALBUM=Album"}},
      {"/m/_Album Hi-Res WEB dsd/x.flac", {"TITLE=x", "ALBUM=Album"}},
      {"/m/Album 1-2/x.flac", {"TITLE=x", "ALBUM=Album"}},
      {"/m/Album 12/x.flac", {"TITLE=x", "ALBUM=Album 12"}},
      {"/m/ - Album/x.flac", {"TITLE=x", "ALBUM=Album"}},
      {"/m/Artist -  - Album/x.flac",
       {"TITLE=x", "ARTIST=Artist", "ALBUMARTIST=Artist", "ALBUM=- Album"}},
      {"/m/[FLAC]/x.flac", {"TITLE=x"}},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.path);
    TagList tags;
    // The path is passed unchanged, so relative paths, "." and ".." are exercised as written.
    fill_tags_from_names(c.path, tags);
    EXPECT_EQ(rendered(tags), c.tags);
  }
}

TEST(NamesFill, ExistingTagsWinAndLabelsAppearOnce) {
  TagList tags = {{"ARTIST", "Tagged"}};
  // The tagged ARTIST keeps its value and first place, while the folder's artist still fills
  // ALBUMARTIST; the returned labels name only the fields that were filled.
  const auto labels = fill_tags_from_names("/m/Folk - Songs (1970)/02 - Tune.flac", tags);
  EXPECT_EQ(labels, (std::vector<std::string>{"Titel", "Nummer", "Interpret", "Album", "Jahr"}));
  EXPECT_EQ(rendered(tags),
            (std::vector<std::string>{"ARTIST=Tagged", "TITLE=Tune", "TRACKNUMBER=2",
                                      "ALBUMARTIST=Folk", "ALBUM=Songs", "DATE=1970"}));
}

TEST(NamesFill, CompleteListStaysUnchanged) {
  TagList tags = {{"TITLE", "t"},        {"TRACKNUMBER", "9"}, {"DISCNUMBER", "1"},
                  {"ARTIST", "a"},       {"ALBUMARTIST", "b"}, {"ALBUM", "c"},
                  {"DATE", "2020-01-01"}};
  const TagList before = tags;
  // Every key is present, so nothing is added and no label is returned; DATE keeps its full form
  // although the folder says 1999.
  EXPECT_TRUE(fill_tags_from_names("/m/X - Y (1999)/CD2/1-07 P - Q.flac", tags).empty());
  EXPECT_EQ(tags, before);
}

TEST(NamesFill, NumberLabelOnceForTrackAndDisc) {
  TagList tags;
  // TRACKNUMBER and DISCNUMBER are both filled, yet their shared label "Nummer" is listed once.
  const auto labels = fill_tags_from_names("CD3/04 x.flac", tags);
  EXPECT_EQ(labels, (std::vector<std::string>{"Titel", "Nummer"}));
}

TEST(NamesFill, FillTagRules) {
  struct Case {
    TagList before;
    std::optional<std::string> value;
    TagList after;
    std::vector<std::string> labels;
  };
  // fill_tag adds the key only for a present, non-empty value and only when the key is absent,
  // even if the key holds an empty value. Another key with the same value does not block it.
  const std::vector<Case> cases = {
      {{}, "v", {{"K", "v"}}, {"L"}},
      {{}, std::nullopt, {}, {}},
      {{}, "", {}, {}},
      {{{"K", "other"}}, "v", {{"K", "other"}}, {}},
      {{{"K", ""}}, "v", {{"K", ""}}, {}},
      {{{"J", "v"}}, "v", {{"J", "v"}, {"K", "v"}}, {"L"}},
  };
  for (const Case& c : cases) {
    TagList tags = c.before;
    std::vector<std::string> labels;
    fill_tag(labels, tags, "K", c.value, "L");
    EXPECT_EQ(tags, c.after);
    EXPECT_EQ(labels, c.labels);
  }
  // A label already listed is not repeated.
  TagList tags;
  std::vector<std::string> labels = {"L"};
  fill_tag(labels, tags, "K", "v", "L");
  EXPECT_EQ(labels, std::vector<std::string>{"L"});
}

TEST(NamesSplit, SplitAtDash) {
  // The split happens at the first dash with a space on both sides; the rest keeps later dashes,
  // and " - " alone splits into two empty parts.
  EXPECT_EQ(split_at_dash("a - b - c"), (std::pair<std::string, std::string>{"a", "b - c"}));
  EXPECT_EQ(split_at_dash(" - "), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(split_at_dash("a-b"), std::nullopt);
  EXPECT_EQ(split_at_dash("a -b"), std::nullopt);
}

TEST(NamesAlbumFolder, SlashRangesAreTrailingNoise) {
  // "24/96", "1/2-3" and the trailing dash are dropped as noise, leaving no year.
  const AlbumFolderFacts facts = parse_album_folder("A - B 24/96 1/2-3 -");
  EXPECT_EQ(facts.artist, "A");
  EXPECT_EQ(facts.album, "B");
  EXPECT_EQ(facts.year, "");
}

TEST(NamesDiscFolder, Table) {
  // The word cd/disc/disk matches case-insensitively and may be followed by runs of separators
  // such as "-._" or a single "+". The digits must end the name ("cd 2 " and "cd 2a" fail), and
  // 4294967295 is the largest number accepted. The match folds case by Unicode rules: the Kelvin
  // sign matches 'k', but Ð does not match 'D'.
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
      {"CD2", 2},           {"cd 02", 2},   {"Disc 02", 2},     {"disk_3", 3},
      {"DISC-.-_7", 7},     {"cd+8", 8},    {"CD", {}},         {"CDs", {}},
      {"Disc One", {}},     {"cd 2a", {}},  {"cd -2", 2},       {"cd +", {}},
      {"cd 2 ", {}},        {"xcd2", {}},   {"Disco 1", {}},    {"cd4294967295", 4294967295u},
      {"cd4294967296", {}}, {"cd ++1", {}}, {"DIS\u212A 5", 5},  // KELVIN SIGN lower-cases to 'k'
      {"C\u00D0 5", {}},
  };
  for (const auto& [name, number] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(disc_folder_number(name), number);
  }
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::u32string code_points;
  };
  // A truncated sequence ("\xE2\x82", "\xF0\x90\x80") becomes a single U+FFFD. An encoded
  // surrogate, an overlong form or a value above U+10FFFF gets one U+FFFD per byte.
  const std::vector<Case> cases = {
      {"a\xC3\xA9", U"a\u00E9"},       {"\xF0\x9F\x8E\xB5", U"\U0001F3B5"},
      {"\xE9t\xE9", U"\uFFFDt\uFFFD"}, {"\xE2\x82", U"\uFFFD"},
      {"\xE2\x82x", U"\uFFFDx"},       {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},   {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x90\x80", U"\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.code_points);
    // Valid exactly when nothing had to be replaced.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.code_points.find(U'\uFFFD') == std::u32string::npos)
        << c.bytes;
  }
  // Encoding gives back the bytes of the valid cases, so decoding and encoding round-trip for
  // valid input.
  EXPECT_EQ(encode_utf8(U"a\u00E9\U0001F3B5"), "a\xC3\xA9\xF0\x9F\x8E\xB5");
  EXPECT_TRUE(is_valid_utf8(""));
  // A literal U+FFFD in the input counts as valid, so the check at 213 holds only for these cases,
  // which contain none.
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));  // U+FFFD itself
}

}  // namespace
}  // namespace tessarine::io
