// The pure steps of a track conversion, kept apart from convert.cpp so that
// they can be tested without the decoders and writers.
#include "engine/convert_steps.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <system_error>

#include "base/error.h"
#include "base/folder.h"
#include "base/messages.h"
#include "io/utf8.h"
#include "io/write.h"

namespace tessarine::engine {

namespace fs = std::filesystem;

// Maps each preset to its reconstruction transition band as two fractions; Brickwall gives no band
// at all.
std::optional<core::Transition> filter_transition(Filter filter) {
  switch (filter) {
    case Filter::Nyquist:
      return core::Transition{0.997, 1.003};
    case Filter::Steep:
      return core::Transition{0.995, 1.0};
    case Filter::Gentle:
      return core::Transition{0.9, 1.0};
    case Filter::Brickwall:
      return std::nullopt;
  }
  // Reached only for a value outside the four listed enumerators, which then gets the brick-wall
  // result.
  return std::nullopt;
}

std::string ratio_text(std::uint32_t source_rate_hz, std::uint32_t output_rate_hz) {
  // The zero test comes first because `% 0` is undefined; 44100 → 352800 divides evenly and gives
  // "×8".
  if (source_rate_hz != 0 && output_rate_hz % source_rate_hz == 0) {
    return fmt::format("×{}", output_rate_hz / source_rate_hz);
  }
  // The ratio is reduced by the greatest common divisor: 44100 → 96000 has gcd 300, giving
  // "×320/147".
  const std::uint32_t g = std::gcd(source_rate_hz, output_rate_hz);
  // The gcd is 0 only when both rates are 0, which would otherwise divide by zero below.
  if (g == 0) return "×0";
  return fmt::format("×{}/{}", output_rate_hz / g, source_rate_hz / g);
}

fs::path part_path(const fs::path& output) { return io::part_file_path(output); }

namespace {

// Creates `folder` with its parents by path, links followed.
void create_by_path(const fs::path& folder) {
  // A bare destination file name has an empty parent, and there is nothing to create.
  if (folder.empty()) return;
  std::error_code ec;
  // An existing folder leaves `ec` clear, so repeated tracks into one folder pass.
  fs::create_directories(folder, ec);
  if (!ec) return;
  // The operating system's message is the error text, and the folder is added as context around
  // it.
  base::Error error(ec.message());
  error.add_context(base::tr("kann den Ordner {} nicht anlegen", "cannot create the folder {}",
                             io::utf8_lossy(folder.native())));
  throw error;
}

io::PartFile part_file_by_path(const fs::path& output) {
  create_by_path(output.parent_path());
  return io::PartFile(output);
}

}  // namespace

io::PartFile open_part_file(const TrackJob& job) {
  if (!job.destination_root) return part_file_by_path(job.destination);
  const fs::path& root = *job.destination_root;
  // `lexically_relative` gives an empty path when the two cannot be related (one absolute, one
  // relative), and a leading ".." when the destination's folder lies outside the root; a
  // destination directly in the root gives ".".
  const fs::path relative = job.destination.parent_path().lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    throw base::Error(
        base::tr("Ziel liegt nicht unter {}: {}", "the destination does not lie below {}: {}",
                 io::utf8_lossy(root.native()), io::utf8_lossy(job.destination.native())));
  }
  // Only FollowOwn makes a missing root by path; otherwise the root must already exist for
  // `Folder::open`.
  if (job.destination_links == base::LinksOnTheWay::FollowOwn) create_by_path(root);
  const base::Folder folder = base::Folder::open(root).descend(
      relative, base::MissingFolders::Create, job.destination_links);
  return io::PartFile(folder, job.destination);
}

void check_level_finite(const GainMode& gain) {
  // Auto and None carry no number, so only a Db level can be infinite or NaN.
  if (gain.kind != GainMode::Kind::Db || std::isfinite(gain.db)) return;
  base::Error error("the level is not a finite number");
  error.add_context(
      base::tr("Pegel: auto, none oder Zahl in dB", "level: auto, none or a number in dB"));
  throw error;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // With an error code, `equivalent` reports a missing path as an error instead of throwing.
  if (fs::equivalent(a, b, ec)) return true;
  if (!ec) return false;  // both exist and differ
  // One of them does not exist (yet): compare the normalised absolute names.
  std::error_code ec_a;
  std::error_code ec_b;
  const fs::path abs_a = fs::absolute(a, ec_a).lexically_normal();
  const fs::path abs_b = fs::absolute(b, ec_b).lexically_normal();
  // If either absolute path cannot be formed, the two are treated as different files.
  return !ec_a && !ec_b && abs_a == abs_b;
}

void check_not_source(const fs::path& input, const fs::path& output) {
  // Both names are checked because the writer fills the part file first, which could overwrite the
  // source before any rename happens.
  for (const fs::path& target : {output, part_path(output)}) {
    if (same_file(input, target)) {
      throw base::Error(base::tr("Ziel wäre die Quelldatei selbst: {}",
                                 "the destination would be the source file itself: {}",
                                 io::utf8_lossy(target.native())));
    }
  }
}

// The lexical and on-disk check against the source comes first; the set lookup then covers every
// other input of the run.
void check_not_a_source(const fs::path& input, const fs::path& output, const SourceSet& sources) {
  check_not_source(input, output);
  for (const fs::path& target : {output, part_path(output)}) {
    if (sources.contains(target)) {
      throw base::Error(base::tr("Ziel wäre eine Quelldatei dieses Laufs: {}",
                                 "the destination would be a source file of this run: {}",
                                 io::utf8_lossy(target.native())));
    }
  }
}

double pcm_gain_factor(const GainMode& gain, double peak) {
  switch (gain.kind) {
    case GainMode::Kind::Auto:
      // Only lowers the level, never raises it: a peak of 1.2 gives 0.99426 / 1.2 ≈ 0.829, while a
      // peak of 0 or 0.5 keeps 1.0.
      return peak > kAutoLevelCeiling ? kAutoLevelCeiling / peak : 1.0;
    case GainMode::Kind::Db:
      // Converts decibels to an amplitude factor: −6 dB gives 10^(−0.3) ≈ 0.501.
      return std::pow(10.0, gain.db / 20.0);
    case GainMode::Kind::None:
      return 1.0;
  }
  return 1.0;
}

namespace {

// The place in "passt nicht … und fehlt darin" / "does not fit …".
std::string left_out_place(LeftOutOf place) {
  switch (place) {
    case LeftOutOf::FlacFile:
      return base::tr("in die FLAC-Datei", "the FLAC file");
    case LeftOutOf::DsfId3Tag:
      return base::tr("ins ID3-Tag der DSF-Datei", "the DSF file's ID3 tag");
  }
  return {};
}

}  // namespace

void log_left_out_pictures(std::span<const io::Picture> pictures,
                           std::span<const std::size_t> left_out, LeftOutOf place,
                           const LogSink& log) {
  for (std::size_t index : left_out) {
    // `left_out` holds indices into `pictures`; the log numbers them from 1.
    const io::Picture& picture = pictures[index];
    log(base::tr("Bild {} ({}, {} Bytes) passt nicht {} und fehlt darin",
                 "Picture {} ({}, {} bytes) does not fit {} and was left out", index + 1,
                 picture.mime, picture.data.size(), left_out_place(place)));
  }
}

void log_left_out_tags(std::span<const std::string> names, LeftOutOf place, const LogSink& log) {
  for (const std::string& name : names) {
    log(base::tr("Angabe {} passt nicht {} und fehlt darin",
                 "Tag {} does not fit {} and was left out", name, left_out_place(place)));
  }
}

// A single pass over the span; `SampleScan::add` keeps both the peak and the finiteness flag.
Stage1Scan scan_stage1(std::span<const double> samples) {
  Stage1Scan scan;
  for (double x : samples) scan.add(x);
  return scan;
}

void check_stage1_finite(bool all_finite) {
  if (all_finite) return;
  throw base::Error(
      base::tr("Stufe 1 ergibt ungültige Werte (unendlich oder keine Zahl): die Samplewerte der "
               "Quelle sind zu groß",
               "stage 1 gives invalid values (infinite or not a number): the source's sample "
               "values are too large"));
}

double peak_of(std::span<const std::vector<double>> channels) {
  double peak = 0.0;
  for (const std::vector<double>& channel : channels) {
    for (double x : channel) {
      const double a = std::fabs(x);
      if (a > peak) peak = a;  // false for NaN, so NaN never wins
    }
  }
  return peak;
}

TrackResult with_memory_error(const std::function<TrackResult()>& convert) {
  // Built only when a shortage is caught, so one message text serves both catch branches.
  const auto shortage = [] {
    return base::Error(base::tr("Nicht genug Arbeitsspeicher für diesen Titel",
                                "not enough memory for this track"));
  };
  try {
    return convert();
  } catch (const std::bad_alloc&) {
    throw shortage();
  } catch (const std::system_error& error) {
    // A bare `throw;` passes every other system error on with its original type and code.
    if (error.code() != std::errc::resource_unavailable_try_again) throw;
    throw shortage();
  }
}

}  // namespace tessarine::engine
