// FLAC write speed: 5 minutes of 352.8 kHz 24-bit stereo written with 1, 2
// and all threads of the pool, against the flac command (-5) on the same
// samples (written as WAV first) in the same run.
//
// Usage: bench_flac_write [seconds of audio, default 300]
// Files go to $TMPDIR, else /dev/shm (so that disk write-back of other
// programs does not blur the figures), else /tmp, and are removed afterwards.
#include <fmt/format.h>
#include <oneapi/tbb/global_control.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/pool.h"
#include "io/write.h"

namespace {

using Clock = std::chrono::steady_clock;
using tessarine::io::FlacOptions;

constexpr std::uint32_t kRateHz = 352'800;

// Tones below 20 kHz with slow level changes, plus low-passed noise about
// 90 dB below full scale and TPDF dither of ±1 LSB: roughly the spectrum of
// an upsampled 24-bit track, whose noise floor sets the cost of the residual
// coding. Tones run as rotating phasors (renormalised per block) to keep
// the set-up short.
std::vector<std::vector<std::int32_t>> make_signal(std::uint64_t frames) {
  std::vector<std::vector<std::int32_t>> channels(2, std::vector<std::int32_t>(frames));
  const double tones_hz[] = {110.0, 440.0, 1'733.0, 5'120.0, 12'345.0};
  constexpr std::size_t kTones = std::size(tones_hz);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    double re[kTones], im[kTones], step_re[kTones], step_im[kTones];
    for (std::size_t k = 0; k < kTones; ++k) {
      const double w = 2.0 * M_PI * tones_hz[k] * (1.0 + 0.001 * static_cast<double>(c)) / kRateHz;
      re[k] = 1.0;
      im[k] = 0.0;
      step_re[k] = std::cos(w);
      step_im[k] = std::sin(w);
    }
    std::uint64_t state = 0x1234567ull + c;
    const auto uniform = [&state] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<double>(state >> 11) / 9007199254740992.0;  // [0, 1)
    };
    double colored = 0.0;
    for (std::uint64_t i = 0; i < frames; ++i) {
      if (i % 4096 == 0) {
        for (std::size_t k = 0; k < kTones; ++k) {
          const double norm = std::hypot(re[k], im[k]);
          re[k] /= norm;
          im[k] /= norm;
        }
      }
      const double t = static_cast<double>(i) / kRateHz;
      const double swell = 1.0 + 0.5 * std::sin(t * (0.3 + 0.1 * static_cast<double>(c)));
      double v = 0.0;
      for (std::size_t k = 0; k < kTones; ++k) {
        v += (0.12 - 0.015 * static_cast<double>(k)) * swell * im[k];
        const double r = re[k] * step_re[k] - im[k] * step_im[k];
        im[k] = re[k] * step_im[k] + im[k] * step_re[k];
        re[k] = r;
      }
      colored = 0.9 * colored + 0.1 * (uniform() - 0.5);
      const double dither = uniform() + uniform() - 1.0;
      channels[c][i] =
          static_cast<std::int32_t>(std::lround(v * 8'388'607.0 + colored * 2'000.0 + dither));
    }
  }
  return channels;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double time_flac_write(const std::filesystem::path& path,
                       const std::vector<std::vector<std::int32_t>>& channels,
                       std::size_t threads) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
  const auto start = Clock::now();
  tessarine::io::write_flac(path, kRateHz, 24, channels, {}, {}, FlacOptions{.threads = threads});
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const double audio_seconds = argc > 1 ? std::atof(argv[1]) : 300.0;
  const auto frames = static_cast<std::uint64_t>(audio_seconds * kRateHz);
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = tmp != nullptr && *tmp != '\0'              ? tmp
                                     : std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                                 : "/tmp";
  const std::filesystem::path dir = base / fmt::format("bench-flac-write-{}", ::getpid());
  std::filesystem::create_directories(dir);

  const std::size_t all = tessarine::base::usable_processors();
  fmt::print(
      "FLAC write, {:.0f} s of {} Hz 24-bit stereo ({} frames), {} usable processors, in {}\n",
      audio_seconds, kRateHz, frames, all, dir.string());
  auto start = Clock::now();
  const auto channels = make_signal(frames);
  fmt::print("  signal generated in {:.1f} s\n", seconds_since(start));

  const auto wav = dir / "in.wav";
  start = Clock::now();
  tessarine::io::write_wav(wav, kRateHz, 24, channels);
  fmt::print("  write_wav:                      {:7.2f} s\n", seconds_since(start));

  std::vector<std::size_t> counts = {1};
  if (all >= 2) counts.push_back(2);
  if (all > 2) counts.push_back(all);
  double single = 0.0;
  for (std::size_t threads : counts) {
    const auto out = dir / fmt::format("out-{}.flac", threads);
    const double s = time_flac_write(out, channels, threads);
    if (threads == 1) single = s;
    fmt::print(
        "  write_flac, {} thread{}:{}{:7.2f} s  ({:.1f}x realtime, {:.2f}x single, {:.1f} MB)\n",
        threads, threads == 1 ? " " : "s", std::string(threads < 10 ? 9 : 8, ' '), s,
        audio_seconds / s, single / s, static_cast<double>(std::filesystem::file_size(out)) / 1e6);
    std::filesystem::remove(out);
  }

  const auto reference = dir / "reference.flac";
  const std::string command =
      fmt::format("flac -5 -s -f -o '{}' '{}'", reference.string(), wav.string());
  start = Clock::now();
  const int status = std::system(command.c_str());
  const double flac_seconds = seconds_since(start);
  if (status != 0) {
    fmt::print("  flac -5 failed ({})\n", status);
  } else {
    fmt::print("  flac -5 (command, 1 thread):    {:7.2f} s  ({:.1f}x realtime, {:.1f} MB)\n",
               flac_seconds, audio_seconds / flac_seconds,
               static_cast<double>(std::filesystem::file_size(reference)) / 1e6);
  }
  std::filesystem::remove_all(dir);
  return status == 0 ? 0 : 1;
}
