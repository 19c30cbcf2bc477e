// Library-and-storage figures of tessarine-server, on generated trees in a
// scratch folder (removed afterwards; page cache warm):
//   - the library scan of a tree of 50 000 folders: time and the memory the
//     index holds (resident-set growth);
//   - 1 000 searches over an index of 100 000 folders: p50 and p99 latency;
//   - the output listing of 200 albums × 20 files with an archive beside it;
//   - a cover request, cold (cache emptied) and cached.
// Goals: a search under 20 ms at 100 000 folders, the scan of 50 000 folders
// under 10 s.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/library/covers.h"
#include "server/library/library.h"
#include "server/library/listings.h"
#include "server/state/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessarine::server::AppState;

// Elapsed time in milliseconds as a fraction, taken from the monotonic clock so that a change of
// the system clock cannot skew a timing.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns the resident set size in kB from the VmRSS line of /proc/self/status, or 0 when the file
// or the line is missing; the scan's memory figure then comes out as zero or negative.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 can only match at the start, so this is a prefix test; stol skips the
    // spaces after the colon and stops at the trailing " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The temporary stream is closed at the end of the statement, so the file holds all `bytes`
// characters before the next line runs.
void write_file(const fs::path& path, std::size_t bytes) {
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// A unique folder under the system temp folder, removed with everything in it when the object goes
// out of scope; removal errors are ignored so the destructor never throws.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "tessarine-bench-XXXXXX").string();
    // mkdtemp rewrites the six X characters in place, which is why the string's own buffer is
    // passed and only then copied into `path`.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const std::vector<std::string> kWords = {"abbey", "road", "live", "remastered", "best", "of",
                                         "symphony", "night", "blue", "concert", "sessions", "deluxe"};

// Three words drawn from kWords followed by the number in parentheses, such as "blue live of (7)";
// the number keeps sibling folder names distinct when the words repeat.
std::string album_name(std::mt19937& random, int number) {
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  return fmt::format("{} {} {} ({})", kWords[pick(random)], kWords[pick(random)], kWords[pick(random)], number);
}

void bench_scan() {
  const Scratch scratch;
  std::mt19937 random(1);
  const fs::path music = scratch.path / "music";
  constexpr int kArtists = 2000, kAlbums = 24;  // 2 000 + 48 000 folders
  for (int artist = 0; artist < kArtists; ++artist) {
    const fs::path folder = music / fmt::format("Artist {}", artist);
    for (int album = 0; album < kAlbums; ++album) fs::create_directories(folder / album_name(random, album));
  }
  auto state = std::make_shared<AppState>();
  state->setup.update([&](tessarine::server::SetupState& setup) { setup.music_folders = {music}; });
  // Resident size is sampled just before the scan, so the printed growth includes any memory the
  // scan touched, not only what the index keeps.
  const long before_kb = resident_kb();
  const auto start = Clock::now();
  // The scan function is called directly, so it runs on this thread and the timing covers all of
  // it.
  tessarine::server::library_scan_thread(*state, state->library.restart());
  const double elapsed = ms_since(start);
  fmt::print("scan of {} folders: {:.0f} ms, index memory about {:.1f} MB (resident growth)\n",
             state->library.snapshot()->size, elapsed, static_cast<double>(resident_kb() - before_kb) / 1024.0);
}

void bench_search() {
  AppState state;
  std::mt19937 random(2);
  std::vector<tessarine::server::LibraryEntry> entries;
  // The 100 000 entries are built in memory, keyed by search_key of the name, so no folder tree is
  // needed for this benchmark.
  for (int i = 0; i < 100'000; ++i) {
    const std::string name = album_name(random, i);
    entries.push_back({tessarine::server::search_key(name), fs::path("/music/a") / name});
  }
  // The entries are published straight into the library, so no scan takes place.
  state.library.publish(state.library.restart(), std::move(entries), true);
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::vector<double> times;
  std::size_t hits = 0;
  for (int i = 0; i < 1000; ++i) {
    // Half the queries are two common words (stop early at 60 hits), half a
    // rare pair that makes the search walk the whole index.
    const std::string query = i % 2 == 0 ? kWords[pick(random)] + " " + kWords[pick(random)]
                                         : fmt::format("ROAD ({}9", i);
    // Only the search call is timed. For i = 3 the rare query is "ROAD (39".
    const auto start = Clock::now();
    hits += tessarine::server::search_reply(state, query)["hits"].size();
    times.push_back(ms_since(start));
  }
  // With 1 000 sorted times, index 500 is printed as p50 and index 990 as p99.
  std::sort(times.begin(), times.end());
  fmt::print("1000 searches over 100000 folders: p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms ({} hits)\n",
             times[500], times[990], times.back(), hits);
}

// Both out and archive get 200 album folders of 20 files of 1 000 bytes, so every output album has
// a same-named folder in the archive.
void bench_output_listing() {
  const Scratch scratch;
  const fs::path out = scratch.path / "out", archive = scratch.path / "archive";
  for (const fs::path& root : {out, archive}) {
    for (int album = 0; album < 200; ++album) {
      const fs::path folder = root / fmt::format("Album {}", album);
      fs::create_directories(folder);
      for (int track = 0; track < 20; ++track) write_file(folder / fmt::format("{:02}.flac", track), 1000);
    }
  }
  AppState state;
  state.setup.update([&](tessarine::server::SetupState& setup) {
    setup.output_folder = out;
    setup.archive_folder = archive;
  });
  std::vector<double> times;
  for (int round = 0; round < 20; ++round) {
    const auto start = Clock::now();
    const auto reply = tessarine::server::list_output(state);
    times.push_back(ms_since(start));
    // A listing without exactly 200 items throws, and because main catches nothing, the whole run
    // ends there.
    if (reply["items"].size() != 200) throw std::runtime_error("unexpected listing");
  }
  // The best time and the middle one (index 10 of the 20 sorted times) are printed.
  std::sort(times.begin(), times.end());
  fmt::print("list_output, 200 albums x 20 files with archive: best {:.1f} ms, median {:.1f} ms\n",
             times.front(), times[times.size() / 2]);
}

void bench_cover() {
  const Scratch scratch;
  const fs::path album = scratch.path / "music" / "Album";
  fs::create_directories(album);
  std::string jpeg(300'000, 'j');
  jpeg[0] = '\xFF', jpeg[1] = '\xD8', jpeg[2] = '\xFF';
  std::ofstream(album / "Front.jpg", std::ios::binary) << jpeg;  // sixth of the eight names
  for (int track = 0; track < 12; ++track) write_file(album / fmt::format("{:02}.flac", track), 1000);
  AppState state;
  state.setup.update(
      [&](tessarine::server::SetupState& setup) { setup.music_folders = {scratch.path / "music"}; });
  std::vector<double> cold, cached;
  for (int round = 0; round < 200; ++round) {
    // Emptying the cover cache each round makes the first request cold; the second request, made
    // right after on the same album, gives the cached figure.
    state.covers.clear();
    auto start = Clock::now();
    auto cover = tessarine::server::cover_reply(state, album.native());
    cold.push_back(ms_since(start));
    start = Clock::now();
    cover = tessarine::server::cover_reply(state, album.native());
    cached.push_back(ms_since(start));
    // Only the reply of the cached request is checked.
    if (!cover) throw std::runtime_error("no cover");
  }
  std::sort(cold.begin(), cold.end());
  std::sort(cached.begin(), cached.end());
  fmt::print("cover request (300 kB Front.jpg): cold median {:.3f} ms, cached median {:.3f} ms\n",
             cold[cold.size() / 2], cached[cached.size() / 2]);
}

}  // namespace

// The four benchmarks run in turn, each with its own state and scratch folder; an exception from
// any one ends the program before the later ones run.
int main() {
  bench_scan();
  bench_search();
  bench_output_listing();
  bench_cover();
}
