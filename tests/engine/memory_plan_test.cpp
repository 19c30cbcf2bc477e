/*
 * Checks the memory planner against a fake machine built from plain tables. The tests cover
 * parsing of /proc/meminfo, the ordered list of folders for the stage-1 intermediate, and
 * mount-table lookups that tell whether a folder lives in memory. They also cover choosing a
 * folder with room, and the choice between parallel, sequential, channel-wise and on-disk channel
 * processing. FakeMachine turns its fields into a SystemView whose callbacks read those fields
 * when called, so a test can change the machine between calls. decide_memory_plan is driven with a
 * stub folder chooser and a line collector, so needs, requested bytes and log lines can be
 * compared exactly. plan_memory is then checked with figures taken from the resampler's plan and
 * the fake machine, with texts compared in English and German under test::Language guards.
 */
#include "engine/memory_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/messages.h"
#include "core/reconstruct.h"
#include "support/language.h"

namespace tessarine::engine {
namespace {

namespace fs = std::filesystem;

using test::Language;

// A machine made of tables. Every folder listed in `free_bytes` is a directory
// whose canonical form is itself; `mounts` is the mount table.
struct FakeMachine {
  // Text served for /proc/meminfo; while it is empty the read fails and the fallback figures
  // apply.
  std::optional<std::string> meminfo;
  // Contents of /proc/mounts; the default puts everything on one ext4 root, so no folder counts as
  // in memory unless a test adds a line.
  std::optional<std::string> mounts = "/dev/vda / ext4 rw 0 0\n";
  // Variables seen by the code under test; a key that is present counts even with an empty value.
  std::map<std::string, std::string> environment;
  // Path of the running program; its parent folder is the third intermediate candidate.
  std::optional<fs::path> executable = fs::path("/usr/bin/tessarine-cli");
  // The working folder is the last intermediate candidate.
  std::optional<fs::path> working_folder = fs::path("/home/user");
  // The keys are the only folders that exist: they are the directory set, the paths with a
  // canonical form and the paths with free-space figures.
  std::map<std::string, std::optional<std::uint64_t>> free_bytes;  // nothing: statvfs fails

  // Each lambda captures this, so the machine must outlive the returned view, and later edits to
  // its fields show through a view that already exists.
  SystemView view() const {
    SystemView system;
    // Only the two proc files are known; any other path reads as missing.
    system.read_file = [this](const fs::path& path) -> std::optional<std::string> {
      if (path == "/proc/meminfo") return meminfo;
      if (path == "/proc/mounts") return mounts;
      return std::nullopt;
    };
    system.environment = [this](const char* name) -> std::optional<std::string> {
      const auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    system.executable = [this] { return executable; };
    system.working_folder = [this] { return working_folder; };
    system.is_directory = [this](const fs::path& path) {
      return free_bytes.contains(path.string());
    };
    // A folder outside free_bytes has no canonical form, which makes is_memory_fs answer false for
    // it.
    system.canonical = [this](const fs::path& path) -> std::optional<fs::path> {
      if (!free_bytes.contains(path.string())) return std::nullopt;
      return path.lexically_normal();
    };
    // A missing key and a key mapped to nothing both report unreadable statistics.
    system.available_bytes = [this](const fs::path& path) -> std::optional<std::uint64_t> {
      const auto it = free_bytes.find(path.string());
      if (it == free_bytes.end()) return std::nullopt;
      return it->second;
    };
    return system;
  }
};

// Converts to strings so the result compares directly with the expected string lists of the cases.
std::vector<std::string> strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& path : paths) out.push_back(path.string());
  return out;
}

// Each figure is multiplied by 1024, whether or not a unit follows. When either figure is missing
// or malformed the whole result is kFallbackMemInfo, never a mix of parsed and fallback values.
TEST(Meminfo, ParsesTheTwoFigures) {
  struct Case {
    const char* name;
    const char* text;
    MemInfo expected;
  };
  // The first line with a key is the one read: a bad first MemTotal gives the fallback even when a
  // later line is good, and a later good duplicate is ignored. A number must follow a blank after
  // the colon, must not be negative and must not overflow once multiplied by 1024. Example:
  // "MemTotal: 3" gives 3 · 1024 = 3072, and "+2" gives 2048.
  const Case cases[] = {
      {"usual",
       "MemTotal:       16384 kB\nMemFree:          100 kB\nMemAvailable:    8192 kB\n",
       {16384ull * 1024, 8192ull * 1024}},
      {"plus sign and no unit", "MemAvailable: +2\nMemTotal: 3", {3072, 2048}},
      {"no MemAvailable", "MemTotal: 1000 kB\nMemFree: 500 kB\n", kFallbackMemInfo},
      {"no MemTotal", "MemAvailable: 1000 kB\n", kFallbackMemInfo},
      {"empty", "", kFallbackMemInfo},
      {"key without value", "MemTotal:\nMemAvailable: 1 kB\nMemTotal: 5 kB", kFallbackMemInfo},
      {"first line decides", "MemTotal: many kB\nMemTotal: 5 kB\nMemAvailable: 1 kB",
       kFallbackMemInfo},
      {"later duplicate ignored",
       "MemTotal: 4 kB\nMemTotal: 5 kB\nMemAvailable: 1 kB",
       {4096, 1024}},
      {"no blank after the key", "MemTotal:4 kB\nMemAvailable: 1 kB", kFallbackMemInfo},
      {"negative", "MemTotal: -4 kB\nMemAvailable: 1 kB", kFallbackMemInfo},
      {"overflowing kB", "MemTotal: 18446744073709551615 kB\nMemAvailable: 1 kB", kFallbackMemInfo},
  };
  // The case name goes into the failure message so that a failing row can be told apart.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_meminfo(c.text), c.expected) << c.name;
  }
}

// The fallback is 16 GiB total and 8 GiB available; 10 kB and 7 kB become 10 · 1024 = 10240 and 7
// · 1024 = 7168 bytes.
TEST(Meminfo, UnreadableFileGivesTheFallback) {
  FakeMachine machine;
  // meminfo is unset on a fresh FakeMachine, so the read fails.
  EXPECT_EQ(read_meminfo(machine.view()), kFallbackMemInfo);
  EXPECT_EQ(kFallbackMemInfo.total_bytes, 17'179'869'184u);
  EXPECT_EQ(kFallbackMemInfo.available_bytes, 8'589'934'592u);
  machine.meminfo = "MemTotal: 10 kB\nMemAvailable: 7 kB\n";
  EXPECT_EQ(read_meminfo(machine.view()), (MemInfo{10240, 7168}));
}

// Reads the host's own memory figures, so only loose bounds hold on any machine.
TEST(Meminfo, RealMachineGivesPlausibleFigures) {
  const MemInfo info = read_meminfo();
  EXPECT_GT(info.total_bytes, 0u);
  EXPECT_LE(info.available_bytes, info.total_bytes);
}

// The candidate order is TMPDIR, or /tmp when it is unset, then /var/tmp, the program's folder and
// the working folder. Only neighbouring equal entries merge, keeping the first spelling, and a
// trailing slash does not make two entries differ; equal entries further apart both stay. An empty
// TMPDIR stays as an empty candidate instead of giving /tmp, and a missing program or working
// folder, or a program path without a folder part, adds nothing.
TEST(IntermediateDirs, CandidatesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    std::optional<fs::path> executable;
    std::optional<fs::path> working;
    std::vector<std::string> expected;
  };
  // In "trailing slash equals" the raw candidates /var/tmp/, /var/tmp, /var/tmp and /var/tmp/ each
  // equal the one before, so only the first survives.
  const Case cases[] = {
      {"far duplicates stay",
       std::nullopt,
       fs::path("/usr/bin/tessarine-cli"),
       fs::path("/tmp"),
       {"/tmp", "/var/tmp", "/usr/bin", "/tmp"}},
      {"TMPDIR first",
       "/scratch",
       fs::path("/opt/t/bin/t"),
       fs::path("/home/u"),
       {"/scratch", "/var/tmp", "/opt/t/bin", "/home/u"}},
      {"empty TMPDIR counts",
       "",
       fs::path("/usr/bin/t"),
       fs::path("/home/u"),
       {"", "/var/tmp", "/usr/bin", "/home/u"}},
      {"trailing slash equals",
       "/var/tmp/",
       fs::path("/var/tmp/t"),
       fs::path("/var/tmp/"),
       {"/var/tmp/"}},
      {"neighbours merge",
       std::nullopt,
       fs::path("/srv/app/t"),
       fs::path("/srv/app"),
       {"/tmp", "/var/tmp", "/srv/app"}},
      {"no program, no working folder",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {"/tmp", "/var/tmp"}},
      {"program without folder part",
       std::nullopt,
       fs::path("t"),
       fs::path("/w"),
       {"/tmp", "/var/tmp", "/w"}},
  };
  // A fresh machine per case keeps an earlier TMPDIR out of later rows.
  for (const Case& c : cases) {
    FakeMachine machine;
    if (c.tmpdir) machine.environment["TMPDIR"] = *c.tmpdir;
    machine.executable = c.executable;
    machine.working_folder = c.working;
    EXPECT_EQ(strings(intermediate_dirs(machine.view())), c.expected) << c.name;
  }
}

// A line matches when the path is the mount point or lies below it at a folder boundary, so
// /mnt/ramdisk does not match /mnt/ram. The \040 escape in the mount point is read as a space
// before comparing, while \011 is compared as written. Fields may be split by runs of spaces and
// tabs, and a line needs at least a device, a mount point and a type; shorter or blank lines give
// nothing.
TEST(MountTable, MatchMountLine) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    const char* path;
    const char* line;
    std::optional<Pair> expected;
  };
  const Case cases[] = {
      {"/mnt/ram/x", "tmpfs /mnt/ram tmpfs rw 0 0", Pair{"/mnt/ram", "tmpfs"}},
      {"/mnt/ram", "tmpfs /mnt/ram tmpfs rw 0 0", Pair{"/mnt/ram", "tmpfs"}},
      {"/mnt/ramdisk", "tmpfs /mnt/ram tmpfs rw 0 0", std::nullopt},
      {"/mnt", "tmpfs /mnt/ram tmpfs rw 0 0", std::nullopt},
      {"/mnt/my disk/x", "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0", Pair{"/mnt/my disk", "ext4"}},
      {"/mnt/my\\040disk/x", "/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0", std::nullopt},
      {"/mnt/a\\011b", "/dev/sdb1 /mnt/a\\011b ext4 rw 0 0", Pair{"/mnt/a\\011b", "ext4"}},
      {"/anything", "/dev/vda / ext4 rw 0 0", Pair{"/", "ext4"}},
      {"/tmp/x", "tmpfs    /tmp\t  tmpfs", Pair{"/tmp", "tmpfs"}},
      {"/tmp/x", "tmpfs /tmp", std::nullopt},
      {"/tmp/x", "", std::nullopt},
      {"/tmp/x", "   ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_mount_line(c.path, c.line), c.expected) << c.path << " | " << c.line;
  }
}

// Among matching lines the deepest mount point wins whatever the order, and for the same mount
// point the later line wins, as the two /data rows show. tmpfs, ramfs and devtmpfs count as
// memory, compared exactly and case-sensitively, so tmpfs2 and TMPFS do not; an empty table means
// on disk.
TEST(MountTable, DeepestMountDecides) {
  struct Case {
    const char* path;
    const char* mounts;
    bool memory;
  };
  const Case cases[] = {
      {"/tmp/x", "/dev/vda / ext4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n", true},
      {"/var/tmp", "/dev/vda / ext4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n", false},
      {"/mnt/disk/a", "tmpfs /mnt tmpfs rw 0 0\n/dev/sdb /mnt/disk ext4 rw 0 0\n", false},
      {"/mnt/disk/a", "/dev/sdb /mnt/disk ext4 rw 0 0\ntmpfs /mnt tmpfs rw 0 0\n", false},
      {"/data", "tmpfs /data tmpfs rw 0 0\n/dev/sdb /data ext4 rw 0 0\n", false},
      {"/data", "/dev/sdb /data ext4 rw 0 0\ntmpfs /data tmpfs rw 0 0\n", true},
      {"/r", "none /r ramfs rw 0 0\n", true},
      {"/dev/x", "udev /dev devtmpfs rw 0 0\n", true},
      {"/t", "x /t tmpfs2 rw 0 0\n", false},
      {"/t", "x /t TMPFS rw 0 0\n", false},
      {"/t", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mount_table_says_memory(c.path, c.mounts), c.memory) << c.path << "\n" << c.mounts;
  }
}

// is_memory_fs answers true only when the folder has a canonical form and a readable mount table
// puts that form on a memory type.
TEST(MountTable, IsMemoryFsNeedsCanonicalPathAndMountTable) {
  FakeMachine machine;
  machine.mounts = "/dev/vda / ext4 rw 0 0\ntmpfs /run tmpfs rw 0 0\n";
  // Listing /run/user makes it exist; its byte count plays no part here.
  machine.free_bytes["/run/user"] = 1;
  EXPECT_TRUE(is_memory_fs("/run/user", machine.view()));
  EXPECT_FALSE(is_memory_fs("/run/missing", machine.view()));  // no canonical form
  // Without /proc/mounts nothing is judged to be in memory.
  machine.mounts.reset();
  EXPECT_FALSE(is_memory_fs("/run/user", machine.view()));
}

// The first candidate that is on disk and has at least 1.05 times the requested bytes free is
// returned. /ram/tmp is passed over despite 100 GB free because it lies on the tmpfs at /ram.
TEST(ChooseIntermediateDir, TakesTheFirstSuitableFolder) {
  FakeMachine machine;
  machine.mounts = "/dev/vda / ext4 rw 0 0\ntmpfs /ram tmpfs rw 0 0\n";
  machine.environment["TMPDIR"] = "/ram/tmp";
  machine.free_bytes = {{"/ram/tmp", 100'000'000'000}, {"/var/tmp", 2'000'000'000}};
  EXPECT_EQ(choose_intermediate_dir(1'000'000'000, machine.view()), fs::path("/var/tmp"));

  // 5 % more than asked for, exactly enough.
  machine.free_bytes["/var/tmp"] = 1'050'000'000;
  // 1'000'000'000 · 1.05 = 1'050'000'000, so free space equal to that is enough.
  EXPECT_EQ(choose_intermediate_dir(1'000'000'000, machine.view()), fs::path("/var/tmp"));
  machine.free_bytes["/var/tmp"] = 1'049'999'999;
  // /var/tmp now falls one byte short and /usr/bin is not a folder on this machine, so the default
  // working folder is next.
  machine.free_bytes["/home/user"] = 5'000'000'000;
  EXPECT_EQ(choose_intermediate_dir(1'000'000'000, machine.view()), fs::path("/home/user"));
}

// When no candidate fits, the error names each rejected folder with its reason, in candidate
// order, with sizes in decimal GB to one decimal. A folder whose statistics cannot be read is left
// out of the list.
TEST(ChooseIntermediateDir, ErrorListsEveryReason) {
  FakeMachine machine;
  machine.mounts = "/dev/vda / ext4 rw 0 0\ntmpfs /tmp tmpfs rw 0 0\n";
  machine.free_bytes = {{"/tmp", 9'000'000'000},
                        {"/var/tmp", 500'000'000},
                        {"/usr/bin", std::nullopt},  // statistics unreadable: no reason
                        {"/home/user", 1'000'000'000}};
  // Runs the chooser under whatever Language guard is active and returns the error's short text,
  // or a marker when nothing was thrown.
  const auto message = [&] {
    try {
      choose_intermediate_dir(1'000'000'000, machine.view());
    } catch (const base::Error& e) {
      return e.short_text();
    }
    return std::string("(no error)");
  };
  {
    Language english(true);
    // /home/user has exactly the requested 1.0 GB but not the extra 5 %, so it is rejected as
    // well.
    EXPECT_EQ(message(),
              "No room for the intermediate (1.0 GB): /tmp is in memory; /var/tmp: only 0.5 GB "
              "free; /home/user: only 1.0 GB free. Remedy: point TMPDIR at a folder on disk.");
  }
  {
    Language german(false);
    EXPECT_EQ(message(),
              "Kein Platz für das Zwischenergebnis (1.0 GB): /tmp liegt im Arbeitsspeicher; "
              "/var/tmp: nur 0.5 GB frei; /home/user: nur 1.0 GB frei. Abhilfe: TMPDIR auf einen "
              "Ordner auf der Festplatte setzen.");
  }
  // Folders are shown as UTF-8, a byte that is not UTF-8 as U+FFFD.
  machine.environment["TMPDIR"] = "/tmp/r\xffm";
  // The byte 0xFF is not valid UTF-8. Only this folder exists, and it lies on the tmpfs at /tmp,
  // so the in-memory reason is the only one listed.
  machine.free_bytes = {{"/tmp/r\xffm", 9'000'000'000}};
  {
    Language english(true);
    EXPECT_EQ(message(),
              "No room for the intermediate (1.0 GB): /tmp/r\uFFFDm is in memory. Remedy: point "
              "TMPDIR at a folder on disk.");
  }
  machine.environment.clear();
  // With TMPDIR unset, the only existing folder has unreadable statistics, so no candidate gives a
  // reason and the message says that no folder is writable.
  machine.free_bytes = {{"/usr/bin", std::nullopt}};
  const SystemView bare = machine.view();
  Language english(true);
  try {
    // 2'340'000'000 bytes are shown rounded to one decimal, as 2.3 GB.
    choose_intermediate_dir(2'340'000'000, bare);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.short_text(),
              "No room for the intermediate (2.3 GB): no folder writable. Remedy: point TMPDIR "
              "at a folder on disk.");
  }
}

// Figures: 10 GB available (the parallel limit 7 GB, the swap limit 9 GB),
// 10^8 output samples per channel, 10^7 frames, dsd 256, so the source takes
// 8·10^7 bytes a channel and, for stereo DSF, the DSD bits 4·10^8, which
// every DSF mode counts. The resampling estimate is varied to place the
// parallel and sequential needs around the limits.
TEST(DecideMemoryPlan, ModesAndNeeds) {
  // The fixed 134'217'728 bytes (128 MiB) that every on-disk need includes on top of its parts.
  constexpr std::uint64_t kExtra = 134'217'728;
  using M = ChannelMode;
  // need is the exact value expected in plan.need_bytes; note tells whether the swap warning is
  // logged.
  struct Case {
    const char* name;
    OutputKind output;
    std::uint64_t channels;
    std::uint64_t estimate;
    PlanSwitches switches;
    M mode;
    std::uint64_t need;
    bool note;
  };
  const OutputKind dsf = OutputKind::Dsf;
  const OutputKind pcm = OutputKind::Pcm;
  // Only stereo DSF reads the switches. to_disk wins over channel_wise, and channel_wise goes
  // straight to channel-wise, even where parallel would fit.
  const PlanSwitches none{};
  const PlanSwitches disk{.to_disk = true, .channel_wise = false};
  const PlanSwitches wise{.to_disk = false, .channel_wise = true};
  const PlanSwitches both{.to_disk = true, .channel_wise = true};
  const Case cases[] = {
      // The parallel results and bits 6.8 GB, just below the parallel limit.
      {"dsf parallel below the parallel limit", dsf, 2, 3'200'000'000, none, M::Parallel,
       6'960'000'000, false},
      {"dsf parallel below the parallel limit, KANALWEISE", dsf, 2, 3'200'000'000, wise,
       M::ChannelWise, 3'760'000'000, false},
      {"dsf parallel below the parallel limit, AUSLAGERN", dsf, 2, 3'200'000'000, disk,
       M::ChannelWiseOnDisk, 3'200'000'000 - 800'000'000 + 160'000'000 + kExtra + 400'000'000,
       false},
      {"dsf parallel below the parallel limit, both", dsf, 2, 3'200'000'000, both,
       M::ChannelWiseOnDisk, 3'200'000'000 - 800'000'000 + 160'000'000 + kExtra + 400'000'000,
       false},
      // The parallel results and bits 7.0 GB, at the parallel limit: not below; the sequential
      // need 4.66 GB fits the swap limit.
      {"dsf parallel at the parallel limit", dsf, 2, 3'300'000'000, none, M::Sequential,
       4'660'000'000, false},
      {"dsf parallel at the parallel limit, KANALWEISE", dsf, 2, 3'300'000'000, wise,
       M::ChannelWise, 3'860'000'000, false},
      {"dsf parallel at the parallel limit, AUSLAGERN", dsf, 2, 3'300'000'000, disk,
       M::ChannelWiseOnDisk, 3'300'000'000 - 800'000'000 + 160'000'000 + kExtra + 400'000'000,
       false},
      // The parallel results 6.8 GB would be below the parallel limit, but not with the bits.
      {"dsf parallel below the limit only without its bits", dsf, 2, 3'400'000'000, none,
       M::Sequential, 4'760'000'000, false},
      // The sequential need 9.56 GB > the swap limit; channel-wise = 8.76 GB fits.
      {"dsf sequential too big, channel-wise fits", dsf, 2, 8'200'000'000, none, M::ChannelWise,
       8'760'000'000, false},
      // The sequential need without the bits, 8.76 GB, would fit the swap limit; with them,
      // 9.16 GB, it does not, and channel-wise = 8.36 GB does.
      {"dsf sequential fits only without its bits", dsf, 2, 7'800'000'000, none, M::ChannelWise,
       8'360'000'000, false},
      // The sequential need 9.86 GB; channel-wise = 9.06 GB > the swap limit: disk.
      {"dsf channel-wise too big", dsf, 2, 8'500'000'000, none, M::ChannelWiseOnDisk,
       8'500'000'000 - 800'000'000 + 160'000'000 + kExtra + 400'000'000, false},
      // The limits themselves: the sequential need at the swap limit and channel-wise at the
      // swap limit still fit.
      {"dsf sequential need at the swap limit", dsf, 2, 7'640'000'000, none, M::Sequential,
       9'000'000'000, false},
      {"dsf channel-wise at the swap limit", dsf, 2, 8'440'000'000, none, M::ChannelWise,
       9'000'000'000, false},
      {"dsf sequential fits, KANALWEISE", dsf, 2, 7'640'000'000, wise, M::ChannelWise,
       8'200'000'000, false},
      {"dsf channel-wise just above the swap limit", dsf, 2, 8'440'000'001, none,
       M::ChannelWiseOnDisk, 8'440'000'001 - 800'000'000 + 160'000'000 + kExtra + 400'000'000,
       false},
      // The disk mode's need may still exceed the swap limit: note, no error.
      {"dsf disk above the swap limit", dsf, 2, 9'500'000'000, none, M::ChannelWiseOnDisk,
       9'500'000'000 - 800'000'000 + 160'000'000 + kExtra + 400'000'000, true},
      // Mono DSF and PCM ignore the switches; mono DSF counts its bits (2·10^8) too.
      {"mono dsf small", dsf, 1, 1'000'000'000, both, M::Parallel, 1'280'000'000, false},
      {"mono dsf large", dsf, 1, 7'500'000'000, both, M::Sequential, 7'780'000'000, false},
      // PCM: one channel = the estimate + 12 bytes a sample = the estimate + 1.2 GB.
      {"pcm parallel", pcm, 2, 2'000'000'000, both, M::Parallel, 6'560'000'000, false},
      {"pcm sequential", pcm, 2, 2'400'000'000, both, M::Sequential, 4'560'000'000, false},
      // A need at the parallel limit is not below it; the note needs more than the swap limit.
      {"pcm parallel just below the parallel limit", pcm, 2, 2'299'999'999, none, M::Parallel,
       7'159'999'998, false},
      {"pcm parallel at the parallel limit", pcm, 2, 2'300'000'000, none, M::Sequential,
       4'460'000'000, false},
      {"pcm need at the swap limit", pcm, 2, 6'840'000'000, none, M::Sequential, 9'000'000'000,
       false},
      {"pcm need above the swap limit", pcm, 2, 6'840'000'001, none, M::Sequential, 9'000'000'001,
       true},
      {"pcm swaps", pcm, 2, 9'000'000'000, none, M::Sequential, 11'160'000'000, true},
      {"pcm six channels", pcm, 6, 1'000'000'000, none, M::Sequential,
       480'000'000ull + 5ull * 800'000'000ull + 2'200'000'000ull, false},
  };
  // Example: PCM stereo with E = 2'000'000'000 gives 2 · (2.0 + 1.2) GB = 6.4 GB, below 7 GB, so
  // parallel; adding 0.16 GB input gives 6'560'000'000. A sequential or channel-wise need may
  // equal 90 % of available and still fit. Past that, stereo DSF moves on to the next mode, while
  // PCM stays sequential and logs the note.
  for (const Case& c : cases) {
    PlanFigures figures;
    figures.frames = 10'000'000;
    figures.channels = c.channels;
    figures.output_samples = 100'000'000;
    figures.estimate_bytes = c.estimate;
    figures.available_bytes = 10'000'000'000;
    figures.dsd = 256;
    figures.output = c.output;
    std::vector<std::uint64_t> asked;
    std::vector<std::string> lines;
    // The stub records each request and always answers /var/tmp. A folder should be asked for only
    // in the on-disk mode, for 8 · L = 800'000'000 bytes, one channel's intermediate.
    const MemoryPlan plan = decide_memory_plan(
        figures, c.switches,
        [&](std::uint64_t bytes) {
          asked.push_back(bytes);
          return fs::path("/var/tmp");
        },
        [&](std::string line) { lines.push_back(std::move(line)); });
    EXPECT_EQ(plan.mode, c.mode) << c.name;
    EXPECT_EQ(plan.need_bytes, c.need) << c.name;
    const bool on_disk = c.mode == M::ChannelWiseOnDisk;
    // A folder is set only in the on-disk mode.
    EXPECT_EQ(plan.folder, on_disk ? std::optional<fs::path>("/var/tmp") : std::nullopt) << c.name;
    EXPECT_EQ(asked,
              on_disk ? std::vector<std::uint64_t>{800'000'000} : std::vector<std::uint64_t>{})
        << c.name;
    // There is always one memory line, one more line when on disk, and the note when the need
    // exceeds 90 % of available.
    EXPECT_EQ(lines.size(), 1u + (on_disk ? 1 : 0) + (c.note ? 1 : 0)) << c.name;
    if (c.note) {
      // No Language guard is active in this test, and the note comes out in German.
      EXPECT_EQ(lines.back(),
                "Hinweis: mehr als der freie Speicher, das System wird auslagern und es wird "
                "langsamer.")
          << c.name;
    }
  }
}

TEST(DecideMemoryPlan, LogLines) {
  // The fields in order are frames, channels, output samples, estimate, available, dsd and output.
  // With E = 8.5 GB, stereo DSF goes to disk with need 8.5 − 0.8 + 0.16 + 0.134 + 0.4 ≈ 8.4 GB.
  PlanFigures figures{10'000'000,     2,   100'000'000,    8'500'000'000,
                      10'000'000'000, 256, OutputKind::Dsf};
  std::vector<std::string> lines;
  const auto log = [&](std::string line) { lines.push_back(std::move(line)); };
  const auto chooser = [](std::uint64_t) { return fs::path("/var/tmp"); };
  {
    Language german(false);
    // Both runs append to one list, so the German lines come first; within a run the disk line
    // precedes the memory line.
    decide_memory_plan(figures, {}, chooser, log);
  }
  {
    Language english(true);
    decide_memory_plan(figures, {}, chooser, log);
  }
  const std::vector<std::string> expected = {
      "Langes Stück: Zwischenergebnis der Stufe 1 (0.8 GB je Kanal) kommt vorübergehend auf die "
      "Festplatte (/var/tmp)",
      "Speicherbedarf ca. 8.4 GB, frei 10.0 GB (Kanäle einzeln, Zwischenergebnis auf der "
      "Festplatte)",
      "Long track: stage-1 intermediate (0.8 GB per channel) goes to disk for the time being "
      "(/var/tmp)",
      "Memory needed about 8.4 GB, free 10.0 GB (channels one by one, intermediate on disk)",
  };
  EXPECT_EQ(lines, expected);

  lines.clear();
  figures.output = OutputKind::Pcm;
  // PCM with E = 9 GB needs 0.16 + 0.8 + 9 + 1.2 = 11.16 GB, shown as 11.2 GB and above the swap
  // limit, so the note follows.
  figures.estimate_bytes = 9'000'000'000;
  {
    Language english(true);
    decide_memory_plan(figures, {}, chooser, log);
  }
  const std::vector<std::string> pcm = {
      "Memory needed about 11.2 GB, free 10.0 GB (channels one after the other)",
      "Note: more than the free memory, the system will swap and slow down.",
  };
  EXPECT_EQ(lines, pcm);
}

// These are the same texts that appear in parentheses at the end of the memory log line.
TEST(DecideMemoryPlan, ModeTexts) {
  struct Case {
    ChannelMode mode;
    const char* german;
    const char* english;
  };
  const Case cases[] = {
      {ChannelMode::Parallel, "Kanäle parallel", "channels in parallel"},
      {ChannelMode::Sequential, "Kanäle nacheinander", "channels one after the other"},
      {ChannelMode::ChannelWise, "Kanäle einzeln für lange Stücke, dauert etwas länger",
       "channels one by one for long tracks, takes a little longer"},
      {ChannelMode::ChannelWiseOnDisk, "Kanäle einzeln, Zwischenergebnis auf der Festplatte",
       "channels one by one, intermediate on disk"},
  };
  for (const Case& c : cases) {
    {
      Language german(false);
      EXPECT_EQ(channel_mode_text(c.mode), c.german);
    }
    Language english(true);
    EXPECT_EQ(channel_mode_text(c.mode), c.english);
  }
}

// The chooser runs before any line is logged, so its error reaches the caller and neither the disk
// line nor the memory line is written.
TEST(DecideMemoryPlan, FolderErrorEndsThePlanWithoutMemoryLine) {
  PlanFigures figures{10'000'000,     2,  100'000'000,    1'000'000'000,
                      10'000'000'000, 64, OutputKind::Dsf};
  std::vector<std::string> lines;
  // to_disk forces the on-disk mode for stereo DSF even though E = 1 GB would fit in parallel,
  // which is what makes the throwing chooser run.
  EXPECT_THROW(decide_memory_plan(
                   figures, {.to_disk = true, .channel_wise = false},
                   [](std::uint64_t) -> fs::path { throw base::Error("no room"); },
                   [&](std::string line) { lines.push_back(std::move(line)); }),
               base::Error);
  EXPECT_TRUE(lines.empty());
}

// A switch is on when its variable exists at all; the value, even empty or "0", is not read.
// TESSARINE_KANALWEISE sets channel_wise and TESSARINE_AUSLAGERN sets to_disk.
TEST(DecideMemoryPlan, SwitchesArePresenceOnly) {
  FakeMachine machine;
  EXPECT_FALSE(read_plan_switches(machine.view()).to_disk);
  EXPECT_FALSE(read_plan_switches(machine.view()).channel_wise);
  machine.environment["TESSARINE_KANALWEISE"] = "";
  EXPECT_TRUE(read_plan_switches(machine.view()).channel_wise);
  EXPECT_FALSE(read_plan_switches(machine.view()).to_disk);
  machine.environment["TESSARINE_AUSLAGERN"] = "0";
  EXPECT_TRUE(read_plan_switches(machine.view()).to_disk);
}

// plan_memory takes L and E from the resampler's plan, the available memory
// from "/proc/meminfo", the switches and the folder from the machine.
TEST(PlanMemory, FiguresFromThePlanAndTheMachine) {
  // One frame more than 10^8, so the division by 147 leaves a remainder and L is rounded down.
  constexpr std::uint64_t kFrames = 100'000'001;
  constexpr std::uint64_t kExtra = 134'217'728;
  // 44.1 → 48 kHz: up/down = 160/147, so L = floor(100 000 001 · 160 / 147).
  const core::ReconstructionPlan plan =
      core::plan_reconstruction(44'100, 48'000, core::Transition{0.997, 1.003});
  ASSERT_EQ(plan.up, 160u);
  ASSERT_EQ(plan.down, 147u);
  // 100'000'001 · 160 = 16'000'000'160, and 147 · 108'843'538 = 16'000'000'086, so L = 108'843'538
  // with remainder 74.
  const std::uint64_t length = 108'843'538;
  const std::uint64_t estimate = core::estimate_memory(kFrames, plan);
  // Keeps estimate − 8 · length below from wrapping around in unsigned arithmetic.
  ASSERT_GT(estimate, 8 * length);
  // Eight bytes per input frame for each of the two channels.
  const std::uint64_t input = 8 * kFrames * 2;

  FakeMachine machine;
  machine.meminfo = "MemTotal: 200000000 kB\nMemAvailable: 97656250 kB\n";  // 100.0 GB
  std::vector<std::string> lines;
  const LogSink log = [&](std::string line) { lines.push_back(std::move(line)); };
  Language english(true);

  // With 100 GB free, two channels' estimate plus 12 bytes per output sample stays below the 70 %
  // parallel limit.
  MemoryPlan result = plan_memory(kFrames, 2, plan, 128, OutputKind::Pcm, log, machine.view());
  EXPECT_EQ(result.mode, ChannelMode::Parallel);
  EXPECT_EQ(result.need_bytes, input + 2 * (estimate + 12 * length));
  EXPECT_EQ(result.folder, std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Memory needed about ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" GB, free 100.0 GB (channels in parallel)")) << lines[0];

  // The switches count for stereo DSF; the folder comes from the candidates.
  lines.clear();
  // Presence alone turns on to_disk. /tmp is the first candidate; it exists, lies on the ext4 root
  // and has 1 TB free.
  machine.environment["TESSARINE_AUSLAGERN"] = "";
  machine.free_bytes = {{"/tmp", 1'000'000'000'000}};
  result = plan_memory(kFrames, 2, plan, 128, OutputKind::Dsf, log, machine.view());
  EXPECT_EQ(result.mode, ChannelMode::ChannelWiseOnDisk);
  EXPECT_EQ(result.folder, std::optional<fs::path>("/tmp"));
  // dsd 128 gives 128 / 16 = 8 bits per output sample and channel, one byte after dividing by 8,
  // so the bits take L bytes per channel and 2 · L in all.
  const std::uint64_t dsd_bytes = ((length * (128 / 16)) / 8) * 2;
  EXPECT_EQ(result.need_bytes, estimate - 8 * length + input + kExtra + dsd_bytes);
  ASSERT_EQ(lines.size(), 2u);
  // 8 · L = 870'748'304 bytes per channel shows as 0.9 GB.
  EXPECT_EQ(lines[0],
            "Long track: stage-1 intermediate (0.9 GB per channel) goes to disk for the time "
            "being (/tmp)");

  // The same switch leaves PCM alone; without "/proc/meminfo" the fallback
  // 8 GiB are the available memory, too little for both channels at once.
  lines.clear();
  // Without meminfo the fallback gives 8'589'934'592 bytes available, shown as 8.6 GB.
  machine.meminfo.reset();
  result = plan_memory(kFrames, 2, plan, 128, OutputKind::Pcm, log, machine.view());
  // The parallel need reaches 70 % of the fallback, and a need at the limit is not below it.
  ASSERT_GE(2 * (estimate + 12 * length), 8'589'934'592 * 7 / 10);
  EXPECT_EQ(result.mode, ChannelMode::Sequential);
  ASSERT_GE(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" GB, free 8.6 GB (channels one after the other)")) << lines[0];

  // Too little memory: one channel after the other, and the swap note.
  lines.clear();
  // 1000 kB = 1'024'000 bytes, so the need passes the swap limit by far and the note is the second
  // line.
  machine.meminfo = "MemTotal: 1000 kB\nMemAvailable: 1000 kB\n";
  result = plan_memory(kFrames, 2, plan, 128, OutputKind::Pcm, log, machine.view());
  EXPECT_EQ(result.mode, ChannelMode::Sequential);
  // Input, one finished channel at 8 bytes per output sample, and the channel in work with its
  // estimate and 12 bytes per sample.
  EXPECT_EQ(result.need_bytes, input + 8 * length + estimate + 12 * length);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "Note: more than the free memory, the system will swap and slow down.");
}

}  // namespace
}  // namespace tessarine::engine
