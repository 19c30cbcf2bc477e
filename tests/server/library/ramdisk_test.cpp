/*
 * Tests the RAM disk part of the server against a fake system view, where /proc/meminfo and
 * /proc/mounts come from strings. It checks the size figures derived from total memory, the
 * parsing of mount lines and the listing of usable tmpfs mounts. It also checks that creating and
 * removing a RAM disk both end in a refusal, giving the first message that applies. A last test
 * runs nm over the built server to check that it imports none of the calls that mount, start
 * programs or load code.
 */
#include "server/library/ramdisk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/language.h"
#include "support/error_text.h"
#include "support/scratch_folder.h"

namespace tessarine::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_text;

constexpr std::uint64_t kKiB = 1024;
// /proc/meminfo counts in kB, which kKiB turns into bytes.
constexpr std::uint64_t kGiB = kKiB * kKiB * kKiB;

// A system whose /proc/meminfo and /proc/mounts are the given texts (none:
// unreadable).
engine::SystemView fake_system(std::uint64_t total_kb, std::uint64_t available_kb,
                               std::optional<std::string> mounts = std::string()) {
  // Starting from the real view leaves only read_file changed. MemFree is a fixed 1 kB, so the
  // checks below show that ram_free is taken from MemAvailable.
  engine::SystemView system = engine::real_system();
  system.read_file = [=](const fs::path& path) -> std::optional<std::string> {
    if (path == "/proc/meminfo") {
      return "MemTotal:       " + std::to_string(total_kb) + " kB\nMemFree: 1 kB\nMemAvailable:   " +
             std::to_string(available_kb) + " kB\n";
    }
    // A nullopt mounts stands for an unreadable table; any other path reads as missing.
    if (path == "/proc/mounts") return mounts;
    return std::nullopt;
  };
  return system;
}

TEST(RamDisk, SizeFiguresFromTotalMemory) {
  struct Case {
    std::uint64_t total_kb, max_gb, suggest_gb;
  };
  // In every row max_gb is the whole GiB of total memory less 4, never below 0: 16'357'785 kB is
  // 15.6 GiB, giving 15 − 4 = 11, and 3 GiB gives 0.
  const Case cases[] = {
      {32 * kKiB * kKiB, 28, 16}, {24 * kKiB * kKiB, 20, 8}, {16 * kKiB * kKiB, 12, 2},
      {16'357'785, 11, 2},  // 15.6 GiB, what a machine sold with 16 GB reports
      {3 * kKiB * kKiB, 0, 2},    {64 * kKiB * kKiB, 60, 16}, {4 * kKiB * kKiB, 0, 2},
  };
  for (const Case& c : cases) {
    const json reply = ramdisk_status(fake_system(c.total_kb, 1000));
    EXPECT_EQ(reply["max_gb"], c.max_gb) << c.total_kb;
    EXPECT_EQ(reply["suggest_gb"], c.suggest_gb) << c.total_kb;
    // Both memory figures come back in bytes, the kB values times 1024.
    EXPECT_EQ(reply["ram_total"], c.total_kb * kKiB);
    EXPECT_EQ(reply["ram_free"], 1000 * kKiB);
  }
}

TEST(RamDisk, StatusListsUsableTmpfsMountsInFileOrder) {
  const test::ScratchFolder scratch;
  // A CRLF line end is accepted, the line with invalid bytes is dropped while the others stay, and
  // \040 reads as a space.
  const std::string mounts = "proc /proc proc rw 0 0\n"
                             "tmpfs " + scratch.path().native() + " tmpfs rw,nosuid 0 0\r\n"
                             "tmpfs /mnt/\xff\xfe tmpfs rw 0 0\n"  // not UTF-8: this line alone is passed over
                             "tmpfs /mnt/no\\040such tmpfs rw 0 0";
  json reply = ramdisk_status(fake_system(8 * kKiB * kKiB, 4 * kKiB * kKiB, mounts));
  ASSERT_EQ(reply["disks"].size(), 2u);
  EXPECT_EQ(reply["disks"][0]["path"], scratch.path().native());
  // An existing mount gets a numeric size; /mnt/no such does not exist but is still listed, with a
  // null size.
  EXPECT_TRUE(reply["disks"][0]["size"].is_number_unsigned());
  EXPECT_EQ(reply["disks"][1], json::parse(R"({"path":"/mnt/no such","size":null})"));
  // With the disks emptied, the rest of the reply is fixed and can be compared as text: max_gb 4
  // is 8 − 4, and 8 and 4 GiB are 8589934592 and 4294967296 bytes.
  reply["disks"] = json::array();
  EXPECT_EQ(reply.dump(), R"({"disks":[],"job":null,"letters":[],"max_gb":4,"platform":"linux",)"
                          R"("ram_free":4294967296,"ram_total":8589934592,"suggest_gb":2,"tool":false})");
  // An unreadable mount table gives an empty list, not an error.
  EXPECT_EQ(ramdisk_status(fake_system(8 * kKiB * kKiB, 1, std::nullopt))["disks"], json::array());
}

// A point mounted again is listed once, where it first appears; the mount on
// top (the last line) decides whether the path is a usable tmpfs.
TEST(RamDisk, EachMountPointIsListedOnceAsItsTopMountShowsIt) {
  const std::string mounts = "tmpfs /dev/shm tmpfs rw,nosuid 0 0\n"
                             "tmpfs /mnt/covered tmpfs rw 0 0\n"
                             "tmpfs /mnt/my\\040ram tmpfs ro 0 0\n"
                             "tmpfs /mnt/a tmpfs rw 0 0\n"
                             "shm /dev/shm tmpfs rw,nosuid,nodev 0 0\n"
                             "/dev/sda1 /mnt/covered ext4 rw 0 0\n"
                             "tmpfs /mnt/my\\040ram tmpfs rw 0 0\n"
                             "tmpfs /mnt/a tmpfs rw 0 0\n";
  std::vector<std::string> paths;
  std::vector<std::string> devices;
  for (const TmpfsMount& mount : list_tmpfs_mounts(fake_system(1, 1, mounts))) {
    paths.push_back(mount.path);
    devices.push_back(mount.device);
  }
  // /mnt/covered is dropped because its top mount is ext4. /mnt/my ram is first mounted read-only,
  // but its top mount is rw, so it is listed. /dev/shm takes its device, shm, from its later line.
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev/shm", "/mnt/my ram", "/mnt/a"}));
  EXPECT_EQ(devices, (std::vector<std::string>{"shm", "tmpfs", "tmpfs"}));
  EXPECT_EQ(ramdisk_status(fake_system(1, 1, mounts))["disks"].size(), 3u);
}

TEST(RamDisk, MountLines) {
  struct Case {
    const char* line;
    std::optional<std::string> path;
  };
  // Paths under /run and /dev are refused by component, all but /dev/shm itself, while /running is
  // kept. rw must be an exact option, and ramfs and short lines are refused. Fields may be split
  // by any run of spaces or tabs. A backslash with three octal digits gives one byte; otherwise
  // the backslash is dropped and what follows is kept.
  const Case cases[] = {
      {R"(tmpfs /mnt/my\040ram tmpfs rw,nosuid 0 0)", "/mnt/my ram"},
      {"tmpfs /run/user/1000 tmpfs rw 0 0", std::nullopt},
      {"tmpfs /run tmpfs rw 0 0", std::nullopt},
      {"tmpfs /dev/shm tmpfs rw,nosuid,nodev 0 0", "/dev/shm"},
      {"tmpfs /dev/shm/x tmpfs rw 0 0", std::nullopt},
      {"tmpfs /dev tmpfs rw 0 0", std::nullopt},
      {"tmpfs /running tmpfs rw 0 0", "/running"},
      {"tmpfs /mnt/ro tmpfs ro,nosuid 0 0", std::nullopt},
      {"tmpfs /mnt/rwx tmpfs rwx 0 0", std::nullopt},
      {"ramfs /mnt/ram ramfs rw 0 0", std::nullopt},
      {"tmpfs /mnt/short tmpfs", std::nullopt},
      {"  tmpfs \t /mnt/a\\134b   tmpfs   size=1G,rw  0 0", "/mnt/a\\b"},
      {R"(tmpfs /mnt/x\+12y tmpfs rw 0 0)", "/mnt/x\ny"},  // "+12" is octal 10
      {R"(tmpfs /mnt/\777z tmpfs rw 0 0)", "/mnt/777z"},    // above 255: kept, backslash dropped
      {R"(tmpfs /mnt/\9 tmpfs rw 0 0)", "/mnt/9"},
      {R"(tmpfs /mnt/end\ tmpfs rw 0 0)", "/mnt/end"},
  };
  for (const Case& c : cases) {
    const std::optional<TmpfsMount> mount = parse_mount_line(c.line);
    EXPECT_EQ(mount ? std::optional<std::string>(mount->path) : std::nullopt, c.path) << c.line;
  }
  // The first field is kept as the device, whatever it says.
  EXPECT_EQ(parse_mount_line("dev0 /mnt/a tmpfs rw 0 0")->device, "dev0");
}

TEST(RamDisk, CreateAlwaysRefusesWithTheFirstApplicableMessage) {
  const auto create = [](std::uint64_t gb, std::uint64_t total_kb, std::uint64_t available_kb) {
    // Wraps create_ramdisk with a size and fake memory figures and returns its error text.
    return error_text([&] { create_ramdisk({gb, "x"}, fake_system(total_kb, available_kb)); });
  };
  // The size is checked first, against max_gb: 0 is below 1, and 5 is above the 4 allowed with 8
  // GiB.
  EXPECT_EQ(create(0, 16 * kKiB * kKiB, 16 * kKiB * kKiB),
            "Größe zwischen 1 und 12 GB wählen (der Rechner hat 16 GB Arbeitsspeicher)");
  EXPECT_EQ(create(5, 8 * kKiB * kKiB, 8 * kKiB * kKiB),
            "Größe zwischen 1 und 4 GB wählen (der Rechner hat 8 GB Arbeitsspeicher)");
  // Next comes free memory, shown in decimal GB with one decimal place: 3'500'000'000 / 1024 kB
  // shows as 3.5, too little for 4.
  EXPECT_EQ(create(4, 16 * kKiB * kKiB, 3'500'000'000 / kKiB),
            "gerade sind nur 3.5 GB Arbeitsspeicher frei, weniger wählen oder Programme schließen");
  // Even when every check passes, the answer is still the Linux refusal.
  const std::string refusal = create(4, 16 * kKiB * kKiB, 16 * kKiB * kKiB);
  EXPECT_EQ(refusal, linux_ramdisk_message().short_text());
  EXPECT_EQ(refusal.rfind("Unter Linux legt der Tessarine keine RAM-Disk an", 0), 0u);
  const test::Language english(true);
  // With 3 GiB, max_gb is 0, so the range reads 1 to 0 and no size can pass.
  EXPECT_EQ(create(2, 3 * kKiB * kKiB, 0),
            "choose a size between 1 and 0 GB (the computer has 3 GB of memory)");
  EXPECT_EQ(create(2, 16 * kKiB * kKiB, 1'000'000), "only 1.0 GB of memory is free right now, choose less or close programs");
}

TEST(RamDisk, RemoveAlwaysRefuses) {
  const std::string mounts = "tmpfs /dev/shm tmpfs rw 0 0\ntmpfs /mnt/ram tmpfs rw 0 0\n";
  const auto remove = [&](std::optional<fs::path> output, std::string path,
                          std::optional<std::string> table) {
    // Takes the current output folder, the requested path and the mount table, and returns the
    // error text of remove_ramdisk.
    return error_text([&] { remove_ramdisk(output, {std::move(path)}, fake_system(kGiB, kGiB, table)); });
  };
  // Spaces around the path are trimmed, and a path that is the current output folder or contains
  // it is refused first.
  EXPECT_EQ(remove("/dev/shm/music", "/dev/shm ", mounts),
            "/dev/shm ist gerade das Ziel. Erst in der Einrichtung ein anderes Ziel wählen");
  EXPECT_EQ(remove("/dev/shm", " /dev/shm", mounts),
            "/dev/shm ist gerade das Ziel. Erst in der Einrichtung ein anderes Ziel wählen");
  // A path that is not a listed tmpfs mount is refused as no RAM disk, and so is every path when
  // the table cannot be read.
  EXPECT_EQ(remove(std::nullopt, "/mnt/nothing", mounts),
            "/mnt/nothing ist keine RAM-Disk, die der Tessarine entfernen kann");
  EXPECT_EQ(remove("/mnt/ram", "/mnt/ram", std::nullopt),
            "/mnt/ram ist keine RAM-Disk, die der Tessarine entfernen kann");
  const std::string refusal = linux_ramdisk_message().short_text();
  // /mnt/ramdisk begins with /mnt/ram as text but is not inside it, so the output check passes and
  // the Linux refusal follows.
  EXPECT_EQ(remove("/mnt/ramdisk", "/mnt/ram", mounts), refusal);  // not inside, component-wise
  EXPECT_EQ(remove(std::nullopt, "/mnt/ram", mounts), refusal);
}

// Nothing in the server may mount, start programs or load code: the built
// program (or, before it exists, the server library) imports none of the
// calls that could.
TEST(RamDisk, ServerCodeCallsNoProgramsMountsOrLoaders) {
  const fs::path binary_dir(TESSARINE_BINARY_DIR);
  const fs::path program = binary_dir / "src" / "server" / "tessarine-server";
  const fs::path library = binary_dir / "src" / "server" / "libtessarine_server.a";
  // If the program is built, nm -D lists its dynamic imports; otherwise the undefined symbols of
  // the static library are checked.
  const bool has_program = fs::exists(program);
  const test::CommandResult symbols = test::run(
      has_program ? test::command_line("nm", {"-D", "--undefined-only", program.native()})
                  : test::command_line("nm", {"--undefined-only", library.native()}));
  ASSERT_EQ(symbols.status, 0) << symbols.output;
  const std::set<std::string> forbidden = {"system", "popen",  "fork",       "vfork",       "execl",
                                           "execlp", "execle", "execv",      "execvp",      "execvpe",
                                           "execve", "fexecve", "posix_spawn", "posix_spawnp", "mount",
                                           "umount", "umount2", "dlopen",     "dlmopen"};
  std::istringstream lines(symbols.output);
  std::string line;
  std::size_t seen = 0;
  while (std::getline(lines, line)) {
    // The symbol name is the last space-separated field, and a version suffix after '@' is cut so
    // the name compares bare.
    std::string name = line.substr(line.find_last_of(' ') + 1);
    name = name.substr(0, name.find('@'));
    ++seen;
    EXPECT_FALSE(forbidden.contains(name)) << line;
  }
  // More than ten names shows that nm's output was really parsed, so an empty output cannot pass.
  EXPECT_GT(seen, 10u);
}

}  // namespace
}  // namespace tessarine::server
