#include "server/library/covers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/router.h"
#include "support/file_bytes.h"
#include "support/http_client.h"
#include "support/images.h"
#include "support/scratch_folder.h"
#include "support/server_process.h"
#include "support/storage_state.h"
#include "support/time_bound.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const fs::path kSources = fs::path(TESSARINE_TEST_DATA) / "sources";
const Bytes kJpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
const Bytes kGif = {'G', 'I', 'F', '8', '9', 'a', 0, 0};

void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// An ID3v2 frame; the size written synchsafe for version 4, else plain.
Bytes frame(std::string_view id, const Bytes& body, int version) {
  Bytes out;
  append(out, id);
  const auto size = static_cast<std::uint32_t>(body.size());
  for (int i = 3; i >= 0; --i) {
    out.push_back(version == 4 ? static_cast<std::uint8_t>((size >> (7 * i)) & 0x7F)
                               : static_cast<std::uint8_t>(size >> (8 * i)));
  }
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes apic(const Bytes& image, std::uint8_t encoding = 0, const Bytes& description = {'d', 0}) {
  Bytes body = {encoding};
  append(body, "image/jpeg");
  body.push_back(0);
  body.push_back(3);
  body.insert(body.end(), description.begin(), description.end());
  body.insert(body.end(), image.begin(), image.end());
  return body;
}

Bytes tag(int version, const std::vector<Bytes>& frames) {
  Bytes out = {'I', 'D', '3', static_cast<std::uint8_t>(version), 0, 0, 0, 0, 0, 0};
  for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
  out.resize(out.size() + 4, 0);  // padding
  return out;
}

// A DSF file: the 28-byte DSD chunk with the metadata pointer, some sample
// bytes, then the tag.
Bytes dsf_file(const Bytes& id3, bool with_pointer = true) {
  Bytes out;
  append(out, "DSD ");
  out.resize(28, 0);
  out[4] = 28;
  const std::uint64_t pointer = with_pointer ? 28 + 64 : 0;
  for (int i = 0; i < 8; ++i) out[20 + i] = static_cast<std::uint8_t>(pointer >> (8 * i));
  out.resize(28 + 64, 0x69);
  out.insert(out.end(), id3.begin(), id3.end());
  return out;
}

std::string mime_of(const std::optional<CoverImage>& cover) { return cover ? cover->mime : "none"; }

TEST(Covers, SniffingByFirstBytesOnly) {
  EXPECT_EQ(sniff_image_mime(Bytes{0xFF, 0xD8, 0xFF}), "image/jpeg");
  EXPECT_EQ(sniff_image_mime(Bytes{0x89, 'P', 'N', 'G'}), "image/png");
  EXPECT_EQ(sniff_image_mime(Bytes{0xFF, 0xD8}), std::nullopt);
  EXPECT_EQ(sniff_image_mime(Bytes{0x89, 'P', 'N'}), std::nullopt);
  EXPECT_EQ(sniff_image_mime(kGif), std::nullopt);
}

TEST(Covers, FrontCoversFirstKeepingTheirOrder) {
  std::vector<io::Picture> pictures(4);
  const std::uint32_t types[] = {4, 3, 0, 3};
  for (std::size_t i = 0; i < 4; ++i) {
    pictures[i].picture_type = types[i];
    pictures[i].width = static_cast<std::uint32_t>(i);
  }
  front_cover_first(pictures);
  std::vector<std::uint32_t> order;
  for (const io::Picture& p : pictures) order.push_back(p.width);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 3, 0, 2}));
}

TEST(Covers, Id3FirstApicDecides) {
  const Bytes text = frame("TIT2", Bytes(200, 'a'), 3);  // 200 > 127: synchsafe differs
  EXPECT_EQ(id3_cover(tag(3, {text, frame("APIC", apic(kJpeg), 3)}))->bytes(), kJpeg);
  EXPECT_EQ(mime_of(id3_cover(tag(4, {frame("TIT2", Bytes(200, 'a'), 4),
                                      frame("APIC", apic(kJpeg), 4)}))), "image/jpeg");
  // Version 3 sizes read as synchsafe (and the reverse) miss the frame.
  EXPECT_EQ(mime_of(id3_cover(tag(4, {text, frame("APIC", apic(kJpeg), 3)}))), "none");
  // UTF-16 description ended by two zero bytes at an even distance.
  const Bytes utf16 = {0xFF, 0xFE, 'x', 0, 0, 0};
  EXPECT_EQ(id3_cover(tag(3, {frame("APIC", apic(kJpeg, 1, utf16), 3)}))->bytes(), kJpeg);
  // A GIF in the first APIC frame: later frames are not looked at.
  EXPECT_EQ(mime_of(id3_cover(tag(3, {frame("APIC", apic(kGif), 3), frame("APIC", apic(kJpeg), 3)}))),
            "none");
  // Malformed frames and tags.
  EXPECT_EQ(mime_of(id3_cover(tag(3, {frame("APIC", Bytes{0}, 3)}))), "none");
  EXPECT_EQ(mime_of(id3_cover(tag(3, {frame("APIC", Bytes{0, 'i', 'm'}, 3)}))), "none");
  Bytes too_long = tag(3, {frame("APIC", apic(kJpeg), 3)});
  too_long[17] = 0x7F;  // frame size beyond the data
  EXPECT_EQ(mime_of(id3_cover(too_long)), "none");
  EXPECT_EQ(mime_of(id3_cover(Bytes{'I', 'D', '3'})), "none");
}

class CoverFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(scratch_.path());
    music_ = base_ / "music";
    fs::create_directories(music_);
  }
  fs::path folder(const std::string& name) {
    fs::create_directories(music_ / name);
    return music_ / name;
  }
  test::ScratchFolder scratch_;
  fs::path base_, music_;
};

TEST_F(CoverFolder, FixedNamesInOrderWithExactSpelling) {
  const fs::path a = folder("a");
  test::write_bytes(a / "Cover.jpg", kJpeg);
  test::write_bytes(a / "cover.jpg", test::png_image(2, 2));  // PNG bytes under a .jpg name
  EXPECT_EQ(mime_of(cover_for_path(a)), "image/png");

  const fs::path b = folder("b");
  test::write_bytes(b / "COVER.JPG", kJpeg);
  test::write_bytes(b / "front.jpg", kGif);  // not an image we serve
  EXPECT_EQ(mime_of(cover_for_path(b)), "none");
}

TEST_F(CoverFolder, TrackPicturesThenFirstThreeAudioFilesThenFirstSubfolder) {
  const fs::path album = folder("album");
  // The track's own front cover (a PNG in the fixture) comes first.
  fs::copy_file(kSources / "tagged16.flac", album / "4.flac");
  EXPECT_EQ(mime_of(cover_for_path(album / "4.flac")), "image/png");
  // By folder: 1-3 have no picture; the fourth is not tried.
  for (const char* name : {"1.flac", "2.flac", "3.flac"}) fs::copy_file(kSources / "plain24.flac", album / name);
  EXPECT_EQ(mime_of(cover_for_path(album)), "none");
  test::write_bytes(folder("album/sub") / "folder.jpg", kJpeg);
  EXPECT_EQ(cover_for_path(album)->bytes(), kJpeg);
  // A file path never goes down into a sub-folder.
  EXPECT_EQ(mime_of(cover_for_path(album / "1.flac")), "none");
}

TEST_F(CoverFolder, DsfEmbeddedTag) {
  const fs::path album = folder("dsd");
  test::write_bytes(album / "a.DSF", dsf_file(tag(4, {frame("APIC", apic(kJpeg), 4)})));
  test::write_bytes(album / "b.dsf", dsf_file(tag(4, {frame("APIC", apic(kJpeg), 4)}), false));
  EXPECT_EQ(cover_for_path(album / "a.DSF")->bytes(), kJpeg);
  EXPECT_EQ(mime_of(embedded_cover(album / "b.dsf")), "none");  // no metadata pointer
  EXPECT_EQ(mime_of(cover_for_path(album)), "image/jpeg");       // found through a.DSF
}

TEST_F(CoverFolder, SpecialFilesNeverBlock) {
  const fs::path odd = folder("odd");
  ASSERT_EQ(::mkfifo((odd / "cover.jpg").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((odd / "01.flac").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((odd / "02.dsf").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", odd / "folder.jpg");
  fs::create_symlink("/dev/zero", odd / "03.wav");
  std::optional<CoverImage> cover;
  test::finishes_within(std::chrono::seconds(20), "cover search over special files",
                        [&] { cover = cover_for_path(odd); });
  EXPECT_EQ(mime_of(cover), "none");
  test::finishes_within(std::chrono::seconds(20), "cover of a FIFO track",
                        [&] { cover = cover_for_path(odd / "01.flac"); });
  EXPECT_EQ(mime_of(cover), "none");
}

TEST_F(CoverFolder, SubfolderCycleEndsAtTheDepthLimit) {
  const fs::path loop = folder("loop");
  fs::create_directory_symlink(loop, loop / "again");
  std::optional<CoverImage> cover;
  test::finishes_within(std::chrono::seconds(20), "cover search through a link cycle",
                        [&] { cover = cover_for_path(loop); });
  EXPECT_EQ(mime_of(cover), "none");
}

TEST_F(CoverFolder, RouteCachesAnswersButNotRefusals) {
  const fs::path output = base_ / "out";
  fs::create_directories(output / "Album");
  test::write_bytes(output / "Album" / "cover.jpg", kJpeg);
  const SharedState state = test::storage_state({music_}, output);
  const fs::path bare = folder("bare");

  EXPECT_EQ(cover_reply(*state, ""), std::nullopt);
  EXPECT_EQ(cover_reply(*state, base_.native()), std::nullopt);
  EXPECT_EQ(cover_reply(*state, bare.native() + "/../bare"), std::nullopt);
  EXPECT_EQ(state->covers.size(), 0u);

  EXPECT_EQ(cover_reply(*state, (output / "Album").native())->bytes(), kJpeg);  // output folder root
  EXPECT_EQ(cover_reply(*state, bare.native() + "/"), std::nullopt);
  EXPECT_EQ(state->covers.size(), 2u);
  // The cached "no cover" stands until the cache is emptied.
  test::write_bytes(bare / "cover.jpg", kJpeg);
  EXPECT_EQ(cover_reply(*state, bare.native()), std::nullopt);
  state->covers.clear();
  EXPECT_EQ(cover_reply(*state, bare.native())->bytes(), kJpeg);

  // The reply writes the cached bytes themselves.
  const HttpReply reply = answer_request(
      state, RequestView{"GET", "/api/cover?path=" + bare.native(), std::nullopt, "127.0.0.1", ""});
  EXPECT_EQ(reply.status, 200u);
  const auto cached = state->covers.find(bare);
  ASSERT_TRUE(cached.has_value() && cached->has_value());
  EXPECT_EQ(reply.body_bytes().data(), reinterpret_cast<const char*>((*cached)->bytes().data()));
}

// The sanitizers' allocators hold freed memory back on purpose (in
// quarantine), so a resident-memory figure means nothing under them.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// The resident memory of a process in KiB, from /proc.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kib = -1;
  while (status >> key) {
    if (key == "VmRSS:") status >> kib;
    status.ignore(1 << 20, '\n');
  }
  return kib;
}

// Twenty different 15 MiB covers, each asked for once from the server: the
// cache keeps what fits its 64 MiB budget, and the memory of each picture it
// drops goes back to the system instead of staying with the allocator, so
// the server grows by little more than the cache holds (it grew by 105 to
// 120 MiB when the allocator kept the dropped pictures).
TEST(Covers, PicturesTheCacheDropsGiveTheirMemoryBack) {
  const test::StorageFolders folders;
  const fs::path music = folders.base / "music";
  constexpr std::uint64_t kCoverBytes = std::uint64_t{15} << 20;
  for (int i = 0; i < 20; ++i) {
    const fs::path cover = music / ("C" + std::to_string(i)) / "cover.jpg";
    fs::create_directories(cover.parent_path());
    std::ofstream(cover, std::ios::binary) << std::string("\xFF\xD8\xFF\xE0", 4);
    fs::resize_file(cover, kCoverBytes);  // a hole after the JPEG's first bytes
  }
  test::ServerProcess server({"--config", (folders.base / "setup.json").string(), "--bind",
                              "127.0.0.1", "--port", "0", "--library", music.string()});
  ASSERT_EQ(test::http_exchange(server.port(), "GET", "/api/settings").status, 200u);
  const long before = resident_kib(server.pid());
  for (int i = 0; i < 20; ++i) {
    // Read as it comes, the bytes counted and not kept.
    const std::string target = "/api/cover?path=" + (music / ("C" + std::to_string(i))).string();
    const test::PacedRead reply = test::paced_read(server.port(), target, 0, {}, {});
    ASSERT_EQ(reply.status, 200u) << i;
    ASSERT_EQ(reply.body_bytes, kCoverBytes) << i;
  }
  const long grown_mib = (resident_kib(server.pid()) - before) / 1024;
  EXPECT_LT(grown_mib, static_cast<long>(CoverCache::kByteBudget >> 20) + 16);
}
#endif

}  // namespace
}  // namespace tessarine::server
