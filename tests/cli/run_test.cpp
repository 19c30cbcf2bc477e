/*
 * Checks the setup-file helpers and the memory line the command-line program prints. The tests
 * expect read_language to return the "sprache" string exactly as written, and std::nullopt for
 * anything else. setup_file_beside maps an executable path to the setup file in the same folder.
 * memory_summary formats a track count and two byte counts as decimal gigabytes, in German unless
 * set_english(true) was called.
 */
#include "cli/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/messages.h"
#include "support/language.h"
#include "support/scratch_folder.h"

namespace tessarine::cli {
namespace {

namespace fs = std::filesystem;

TEST(CliRun, ReadLanguage) {
  const test::ScratchFolder scratch;
  const fs::path file = scratch / "tessarine-einrichtung.json";
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  // "EN" comes back unchanged, not lower-cased. A non-object, a non-string value, another key,
  // truncated JSON, an invalid UTF-8 byte and an empty file all give nullopt.
  const std::vector<Case> cases = {
      {R"({"sprache": "en"})", "en"},
      {R"({"libraries": [], "sprache": "EN", "klang": {"format": "flac"}})", "EN"},
      {R"({"sprache": "de"})", "de"},
      {R"(["en"])", std::nullopt},
      {R"({"sprache": 1})", std::nullopt},
      {R"({"language": "en"})", std::nullopt},
      {R"({"sprache": "en")", std::nullopt},
      {"not json at all", std::nullopt},
      {"{\"sprache\": \"en\", \"x\": \"\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Truncating lets each case replace the previous content instead of appending to it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(read_language(file), c.expected) << c.content;
  }
  // Both a missing file and an empty path give nullopt, not an error.
  fs::remove(file);
  EXPECT_EQ(read_language(file), std::nullopt);
  EXPECT_EQ(read_language(fs::path()), std::nullopt);
}

TEST(CliRun, ReadLanguageReadsOnlySmallRegularFiles) {
  const test::ScratchFolder scratch;
  fs::create_directories(scratch / "folder.json");
  EXPECT_EQ(read_language(scratch / "folder.json"), std::nullopt);
  ASSERT_EQ(::mkfifo((scratch / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(read_language(scratch / "fifo.json"), std::nullopt);  // never waits for a writer
  fs::create_symlink("/dev/zero", scratch / "zero.json");
  EXPECT_EQ(read_language(scratch / "zero.json"), std::nullopt);  // never read without end
  {
    std::ofstream big(scratch / "big.json", std::ios::binary);
    // The padding alone is kSetupFileMaxBytes long, so the JSON around it pushes the file over the
    // limit.
    big << R"({"sprache": "en", "x": ")" << std::string(kSetupFileMaxBytes, 'x') << "\"}";
  }
  EXPECT_EQ(read_language(scratch / "big.json"), std::nullopt);
  fs::create_symlink(scratch / "big.json", scratch / "link.json");
  // Writing through the existing name rewrites the link's target, so the link now leads to a small
  // regular file.
  std::ofstream(scratch / "big.json", std::ios::trunc) << R"({"sprache": "en"})";
  EXPECT_EQ(read_language(scratch / "link.json"), "en");  // a link to a regular file is read
}

TEST(CliRun, SetupFileBesideTheExecutable) {
  EXPECT_EQ(setup_file_beside("/usr/bin/tessarine-cli"),
            fs::path("/usr/bin/tessarine-einrichtung.json"));
  // A bare program name has no folder, so no setup file path is produced.
  EXPECT_EQ(setup_file_beside("tessarine-cli"), fs::path());
}

TEST(CliRun, MemorySummary) {
  const test::Language language(false);
  EXPECT_EQ(memory_summary(12, 17'200'000'000, 8'640'000'000),
            "12 Titel, RAM 17 GB, davon frei 8.6 GB");
  // Binary-sized inputs round the same way: 17,179,869,184 bytes shows as 17 GB and 8,589,934,592
  // bytes as 8.6 GB.
  EXPECT_EQ(memory_summary(1, 17'179'869'184, 8'589'934'592),
            "1 Titel, RAM 17 GB, davon frei 8.6 GB");
  base::set_english(true);
  EXPECT_EQ(memory_summary(3, 17'200'000'000, 8'640'000'000), "3 tracks, RAM 17 GB, free 8.6 GB");
}

}  // namespace
}  // namespace tessarine::cli
