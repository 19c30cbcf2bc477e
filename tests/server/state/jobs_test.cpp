/*
 * Tests the job helpers: target_label in both interface languages, fix_fs_case, job_json's exact
 * output, parse_job_id's strict parsing and remove_queued_job. Each test compares a table or a
 * single fixed value with exact expected results.
 */
#include "server/state/jobs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/language.h"

namespace tessarine::server {
namespace {

// Sets only the five fields the label cases vary; every other field keeps its default.
engine::Settings make_settings(engine::Format format, std::string target, engine::Family family,
                               std::uint32_t bits, bool gapless) {
  engine::Settings s;
  s.format = format;
  s.target = std::move(target);
  s.family = family;
  s.bits = bits;
  s.gapless = gapless;
  return s;
}

TEST(TargetLabel, TableInBothLanguages) {
  using engine::Family;
  using engine::Format;
  struct Case {
    engine::Settings settings;
    bool english;
    const char* label;
  };
  // The rows show the language differences: German writes 44,1er and 48er where English writes
  // 44.1 and 48, Bit for bit and am Stück for gapless; Family::Auto adds no rate part, and the DSF
  // and FLAC rows show no bit depth.
  const Case cases[] = {
      {make_settings(Format::Wav, "16fs", Family::F48k, 32, true), true, "PCM 16fS · WAV 32 bit · 48 · gapless"},
      {make_settings(Format::Dsf, "8fs", Family::F44k1, 24, false), false, "DSD128 · 44,1er"},
      {make_settings(Format::Dsf, "8fs", Family::F44k1, 24, false), true, "DSD128 · 44.1"},
      {make_settings(Format::Flac, "8fs", Family::Auto, 24, false), false, "PCM 8fS · FLAC"},
      {make_settings(Format::Wav, "dxd", Family::Auto, 32, true), false, "PCM DXD · WAV 32 Bit · am Stück"},
      {make_settings(Format::Flac, "352800", Family::F48k, 24, false), false, "PCM 352800 · FLAC · 48er"},
  };
  for (const Case& c : cases) {
    // Made inside the loop, so each label is built while its own case's language is set.
    const test::Language language(c.english);
    EXPECT_EQ(target_label(c.settings), c.label);
  }
}

TEST(FixFsCase, ReplacesEveryUpperFs) {
  EXPECT_EQ(fix_fs_case("8FS"), "8fS");
  EXPECT_EQ(fix_fs_case("FSFS FS"), "fSfS fS");
  EXPECT_EQ(fix_fs_case("DXD"), "DXD");
}

TEST(JobJson, KeysInByteOrderAndNonFiniteAsNull) {
  Job job;
  job.path = "/m/A/01.flac";
  job.title = "One";
  job.id = 7;
  job.seconds = std::numeric_limits<double>::infinity();
  job.elapsed = 93.4;
  job.state = JobState::Present;
  // Infinite seconds come out as null, JobState::Present as vorhanden, and unset text fields as
  // empty strings.
  EXPECT_EQ(job_json(job).dump(),
            R"({"album":"","artist":"","elapsed":93.4,"id":7,"message":"","path":"/m/A/01.flac",)"
            R"("seconds":null,"state":"vorhanden","target":"","title":"One"})");
}

TEST(ParseJobId, StrictUnsignedDecimal) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t id;
  };
  // Only an optional leading plus and decimal digits up to the 64-bit maximum count; absent text,
  // a sign alone, spaces, fractions and overflow all give 0.
  const Case cases[] = {
      {std::nullopt, 0}, {"", 0},      {"12", 12},     {"+12", 12}, {"-1", 0},
      {"1.0", 0},        {"abc", 0},   {" 1", 0},      {"1 ", 0},   {"+", 0},
      {"18446744073709551615", 18446744073709551615ULL}, {"18446744073709551616", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_job_id(c.text), c.id) << (c.text ? *c.text : "(none)");
}

TEST(RemoveQueuedJob, RemovesEveryMatchAndKeepsOrder) {
  std::vector<Job> queue(4);
  const std::uint64_t ids[] = {1, 2, 1, 3};
  for (std::size_t i = 0; i < queue.size(); ++i) queue[i].id = ids[i];
  remove_queued_job(queue, 1);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].id, 2u);
  EXPECT_EQ(queue[1].id, 3u);
}

}  // namespace
}  // namespace tessarine::server
