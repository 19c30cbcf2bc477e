/*
 * Builds what the page shows for queued jobs: the wire word of a state, the target label of a
 * job's settings and its JSON reply object, and it removes jobs by id and reads the id query
 * value. Each function works only on its arguments and the message language in force.
 */
#include "server/state/jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/messages.h"
#include "base/parse.h"

namespace tessarine::server {

std::string_view job_state_word(JobState state) {
  switch (state) {
    case JobState::Waiting: return "wartet";
    case JobState::Running: return "laeuft";
    case JobState::Done: return "fertig";
    case JobState::Failed: return "fehler";
    case JobState::Present: return "vorhanden";
  }
  // Reached only for a value outside the enumerators, which falls back to "wartet".
  return "wartet";
}

std::string fix_fs_case(std::string_view text) {
  std::string fixed(text);
  // The search resumes two bytes past each hit, so "FSFS" becomes "fSfS"; the length never
  // changes, so the index stays valid.
  for (std::size_t at = fixed.find("FS"); at != std::string::npos; at = fixed.find("FS", at + 2)) {
    fixed[at] = 'f';
  }
  return fixed;
}

namespace {

std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string label_suffix(const engine::Settings& settings) {
  std::string suffix;
  switch (settings.family) {
    case engine::Family::Auto: break;
    case engine::Family::F44k1: suffix = base::tr(" · 44,1er", " · 44.1"); break;
    case engine::Family::F48k: suffix = base::tr(" · 48er", " · 48"); break;
  }
  // Gapless always comes after the family part, giving "· 48 · gapless" rather than the reverse.
  if (settings.gapless) suffix += base::tr(" · am Stück", " · gapless");
  return suffix;
}

// A NaN or infinite length or time is sent as an explicit null rather than as a number.
nlohmann::json finite_or_null(double value) {
  return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

}  // namespace

std::string target_label(const engine::Settings& settings) {
  const std::string suffix = label_suffix(settings);
  // Upper-casing first lets any spelling of the target through: "8fs" becomes "8FS" and then
  // "8fS", while "dxd" becomes "DXD".
  const std::string rate = fix_fs_case(upper_ascii(settings.target));
  switch (settings.format) {
    case engine::Format::Dsf: return fmt::format("DSD{}{}", settings.dsd, suffix);
    case engine::Format::Flac: return fmt::format("PCM {} · FLAC{}", rate, suffix);
    case engine::Format::Wav:
      return base::tr("PCM {} · WAV {} Bit{}", "PCM {} · WAV {} bit{}", rate, settings.bits, suffix);
  }
  // Reached only for a format outside the enumerators; the label is then empty.
  return {};
}

nlohmann::json job_json(const Job& job) {
  return nlohmann::json{
      {"album", job.album},
      {"artist", job.artist},
      {"elapsed", finite_or_null(job.elapsed)},
      {"id", job.id},
      {"message", job.message},
      {"path", job.path},
      {"seconds", finite_or_null(job.seconds)},
      {"state", job_state_word(job.state)},
      {"target", job.target},
      {"title", job.title},
  };
}

void remove_queued_job(std::vector<Job>& queue, std::uint64_t id) {
  std::erase_if(queue, [id](const Job& job) { return job.id == id; });
}

std::uint64_t parse_job_id(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view digits = *text;
  // Only one leading "+" is stripped, so "++5" stays unreadable; "+42" gives 42, and any
  // unreadable rest falls to 0 through value_or.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return base::try_parse_digits(digits).value_or(0);
}

}  // namespace tessarine::server
