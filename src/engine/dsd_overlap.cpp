#include "engine/dsd_overlap.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/assert.h"
#include "base/error.h"
#include "base/messages.h"
#include "base/release.h"
#include "base/thread_start.h"
#include "core/dsd.h"
#include "engine/convert_steps.h"
#include "engine/dsd_stage.h"
#include "engine/progress.h"
#include "io/dsf.h"

namespace tessarine::engine {

namespace {

// One channel's modulation on a thread of its own. Its failure is kept for
// `finish`; dropping it abandons the run and waits for its thread. When the
// system refuses the thread, the run waits for `finish`, which runs it on the
// calling thread (a run that never started has nothing to abandon). The
// channel's stage-1 array is freed as soon as the run has made every bit at
// a level that `keep_level` has confirmed as the final one (a run at another
// level is run again and reads it once more).
class Modulation {
 public:
  Modulation(core::DsdStage2 stage2, base::LargeArray<double>& input, std::uint64_t channel,
             const OutputWindow& window, const core::GaplessCarry* carry,
             base::Progress& progress)
      : stage2_(std::move(stage2)),
        progress_(progress),
        input_array_(input),
        input_(input.span()),
        channel_(channel),
        window_(window),
        carry_(carry) {
    thread_ = base::start_thread([this] { run(); });
  }
  ~Modulation() { abandon(); }
  Modulation(const Modulation&) = delete;
  Modulation& operator=(const Modulation&) = delete;

  double gain() const { return stage2_.gain; }
  const core::ChannelSteer& steer() const { return steer_; }
  // The run has ended (finished, failed, cancelled or abandoned).
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  // Asks the run to stop at its next progress step, without waiting.
  void stop() { steer_.abandon.store(true); }

  // The run's level is the final one: its stage-1 array goes once it has
  // made every bit (now, when it has).
  void keep_level() {
    const std::lock_guard lock(release_mutex_);
    level_kept_ = true;
    if (made_) input_array_.reset();
  }

  // Stops the run at its next progress step, waits for it, and takes back
  // what it added to the progress counter.
  void abandon() {
    if (!thread_.joinable()) return;
    steer_.abandon.store(true);
    thread_.join();
    progress_.done.fetch_sub(steer_.counted.load());
  }

  // Waits for the run (or runs it here, without a thread of its own); its
  // result, or its failure rethrown.
  core::ChannelDsd finish() {
    if (thread_.joinable()) {
      thread_.join();
    } else if (!ended()) {
      run();
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::move(result_);
  }

 private:
  void run() {
    try {
      result_ = core::modulate_channel(stage2_, input_, channel_, window_.count, window_.lead,
                                       carry_, progress_, core::BlockPath::Auto, &steer_);
      if (!steer_.abandon.load() && !progress_.cancelled()) {
        const std::lock_guard lock(release_mutex_);
        made_ = true;
        if (level_kept_) input_array_.reset();
      }
    } catch (...) {
      failure_ = std::current_exception();
    }
    ended_.store(true, std::memory_order_release);
  }

  core::DsdStage2 stage2_;
  base::Progress& progress_;
  base::LargeArray<double>& input_array_;
  std::span<const double> input_;
  std::uint64_t channel_ = 0;
  OutputWindow window_;
  const core::GaplessCarry* carry_ = nullptr;
  core::ChannelSteer steer_;
  core::ChannelDsd result_;
  std::exception_ptr failure_;
  std::atomic<bool> ended_{false};
  std::mutex release_mutex_;  // guards the two flags and the release of the input
  bool made_ = false;         // every bit made, not abandoned or cancelled
  bool level_kept_ = false;   // the level is the final one
  std::thread thread_;        // started last, joined before the members go
};

// The forward half of one channel's stage 1 on a thread of its own (or, when
// the system refuses the thread, in `take` on the calling thread); the
// channel's input is freed when it is done.
class Preparation {
 public:
  Preparation(std::vector<double>& input, const core::ReconstructionPlan& plan,
              std::uint64_t first, std::uint64_t count)
      : input_(input), plan_(plan), first_(first), count_(count) {
    thread_ = base::start_thread([this] { prepare(); });
  }
  ~Preparation() {
    if (thread_.joinable()) thread_.join();
  }
  Preparation(const Preparation&) = delete;
  Preparation& operator=(const Preparation&) = delete;

  core::RangeReconstruction take() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      prepare();
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*prepared_);
  }

 private:
  void prepare() {
    try {
      prepared_.emplace(input_, plan_, first_, count_);
      base::release(input_);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  std::vector<double>& input_;
  const core::ReconstructionPlan& plan_;
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
  std::optional<core::RangeReconstruction> prepared_;
  std::exception_ptr failure_;
  std::thread thread_;  // started last, joined before the members go
};

// The DSF file written on a thread of its own while the modulators run: the
// part file is opened at once, and the writer follows the bytes of every
// channel's kept range that its modulator has made final, so that only the
// last blocks and the sync are left when the modulation ends. A writer that
// fails stops the modulators; a modulation that ends short of the bytes the
// writer waits for (failed, cancelled) ends the writer with base::Cancelled,
// and the calling thread reports the modulation's own outcome. When the
// system refuses the thread, `finish` writes the file on the calling thread
// (after the modulations, which it then finds ended).
class DsfStream final : public io::SampleFeed {
 public:
  struct Layout {
    std::uint64_t first_byte = 0;  // of the kept range in each channel's bits
    std::uint64_t bytes = 0;       // of the kept range
    std::uint64_t samples = 0;     // DSD samples per channel in the file
    std::uint64_t made = 0;        // output samples each modulator makes in all
    std::uint32_t rate_hz = 0;
  };

  DsfStream(const TrackJob& job, const io::DecodedAudio& audio,
            std::vector<std::unique_ptr<Modulation>>& modulations, Layout layout)
      : job_(job),
        audio_(audio),
        modulations_(modulations),
        layout_(layout),
        part_(open_part_file(job)) {
    thread_ = base::start_thread([this] { write(); });
    written_ = thread_.joinable();
  }
  ~DsfStream() override {
    if (thread_.joinable()) thread_.join();
  }
  DsfStream(const DsfStream&) = delete;
  DsfStream& operator=(const DsfStream&) = delete;

  // Waits for the writer (or writes here, without a thread of its own); its
  // report, or its failure rethrown.
  io::DsfTagReport finish() {
    if (thread_.joinable()) thread_.join();
    if (!written_) {
      written_ = true;
      write();
    }
    if (failure_) std::rethrow_exception(failure_);
    return report_;
  }

  io::PartFile& part() { return part_; }

  // The writer has failed (and stopped the modulators).
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  void wait_for(std::uint64_t bytes) override {
    // Output samples; the last byte of the kept range may reach past the
    // samples the modulator makes (its bits beyond them stay zero).
    const std::uint64_t needed = std::min(8 * (layout_.first_byte + bytes), layout_.made);
    for (const auto& modulation : modulations_) {
      const core::ChannelSteer& steer = modulation->steer();
      await(*modulation, [&] {
        return steer.final_samples.load(std::memory_order_acquire) >= needed;
      });
    }
  }

 private:
  void write() {
    try {
      std::vector<std::span<const std::uint8_t>> channels;
      for (const auto& modulation : modulations_) {
        const core::ChannelSteer& steer = modulation->steer();
        await(*modulation, [&] { return steer.bits.load(std::memory_order_acquire) != nullptr; });
        channels.emplace_back(steer.bits.load(std::memory_order_acquire) + layout_.first_byte,
                              layout_.bytes);
      }
      report_ = io::write_dsf(part_.target(), layout_.rate_hz, layout_.samples, channels,
                              audio_.tags, audio_.pictures, this);
    } catch (...) {
      failure_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
      for (const auto& modulation : modulations_) modulation->stop();
    }
  }

  // Returns once `ready()` holds for `modulation`; throws base::Cancelled
  // when its run ended without it, or the job was cancelled. The run
  // publishes before it ends, so `ready` is asked once more after the end is
  // seen: a run that ended just after the first question is not taken for
  // one that stopped short.
  template <typename Ready>
  void await(const Modulation& modulation, Ready ready) const {
    while (!ready()) {
      if (modulation.ended() && !ready()) throw base::Cancelled();
      if (job_.progress.cancelled()) throw base::Cancelled();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const TrackJob& job_;
  const io::DecodedAudio& audio_;
  std::vector<std::unique_ptr<Modulation>>& modulations_;
  Layout layout_;
  io::PartFile part_;
  io::DsfTagReport report_;
  std::exception_ptr failure_;
  std::atomic<bool> failed_{false};
  bool written_ = false;  // the writer ran or runs on its thread
  std::thread thread_;    // started last, joined before the members go
};

// What the memory plan's need leaves for extra phase loops of channel `index`
// (each 32·M bytes), with the stage-1 results and bits of the channels before
// it held, its own stage 1 as core::estimate_memory counts it, the spectrum
// of the next channel prepared meanwhile, and the inputs of the later ones.
struct LoopRoom {
  std::uint64_t need = 0;
  std::uint64_t frames = 0;        // F, per channel
  std::uint64_t span = 0;          // stage-1 samples per channel
  std::uint64_t estimate = 0;      // E
  std::uint64_t spectrum = 0;      // 8·Y
  std::uint64_t loop = 0;          // 32·M
  std::uint64_t bits = 0;          // packed DSD bytes per channel
  std::size_t channels = 0;

  std::size_t extra_loops(std::size_t index) const {
    const std::uint64_t before = index * (8 * span + bits);
    const std::uint64_t next = index + 1 < channels ? spectrum : 0;
    const std::uint64_t later = (channels - index - 1) * 8 * frames;
    const std::uint64_t use = before + estimate + next + later;
    if (use >= need || loop == 0) return 0;
    return static_cast<std::size_t>((need - use) / loop);
  }
};

struct Overlap {
  Overlap(const TrackJob& j, const PlannedTrack& t, const core::ReconstructionPlan& p)
      : job(j), track(t), plan(p) {}

  const TrackJob& job;
  const PlannedTrack& track;
  const core::ReconstructionPlan& plan;
  std::uint64_t first = 0;
  std::uint64_t span = 0;
  std::vector<std::vector<double>> sources;
  core::DsdStage2 design;
  LoopRoom room;
  Stage1Channels stage1;
  core::SampleScan scan;
  std::optional<double> known_peak;  // an album peak, or 1.0 for a fixed level
  // Declared last: dropped first, so every modulator has stopped before the
  // stage-1 results it reads go.
  std::vector<std::unique_ptr<Modulation>> modulations;

  // A modulator at the level of `peak`; with a level known from the start
  // (album peak, fixed level) that level is the final one.
  std::unique_ptr<Modulation> start(std::size_t channel, double peak) {
    core::DsdStage2 stage2 = design;
    stage2.gain = dsd_gain_factor(track.gain, peak);
    auto modulation = std::make_unique<Modulation>(std::move(stage2), stage1[channel], channel,
                                                   track.window, track.carry, job.progress);
    if (known_peak) modulation->keep_level();
    return modulation;
  }
};

LoopRoom loop_room(const Overlap& o, std::uint64_t need) {
  LoopRoom room;
  room.need = need;
  room.frames = o.sources.empty() ? 0 : o.sources[0].size();
  room.span = o.span;
  room.estimate = core::estimate_memory(room.frames, o.plan);
  const core::ReconstructionShape shape = core::reconstruction_shape(room.frames, o.plan);
  room.spectrum = 8 * shape.forward_length;
  room.loop = 32 * shape.phase_length;
  room.bits = (o.design.factor * o.span + 7) / 8;
  room.channels = o.sources.size();
  return room;
}

// Stage 1 of every channel, each channel's modulator started as soon as its
// stage 1 is done (at the level of the peaks known by then).
void stage1_and_start(Overlap& o) {
  base::Progress& progress = o.job.progress;
  const std::size_t channels = o.sources.size();
  // The second channel's forward transform is planned beside the first's:
  // FFTW then builds its tables (a quarter of a gigabyte for a long track)
  // once for both, where a plan made after the first one is gone builds them
  // anew.
  std::optional<Preparation> preparing;
  if (channels > 1) preparing.emplace(o.sources[1], o.plan, o.first, o.span);
  std::optional<core::RangeReconstruction> next;
  next.emplace(o.sources[0], o.plan, o.first, o.span);
  base::release(o.sources[0]);
  for (std::size_t i = 0; i < channels; ++i) {
    core::RangeReconstruction current = std::move(*next);
    next.reset();
    if (i > 0 && i + 1 < channels) preparing.emplace(o.sources[i + 1], o.plan, o.first, o.span);
    std::optional<core::LoopBudget> budget;
    if (i > 0) budget.emplace(o.room.extra_loops(i));
    core::ScannedRange range =
        current.run(core::PairParallelism::Pool, budget ? &*budget : nullptr);
    if (preparing) {
      next.emplace(preparing->take());
      preparing.reset();
    }
    check_stage1_finite(range.scan.all_finite);
    throw_if_cancelled(progress);
    o.scan.add(range.scan);
    o.stage1[i] = std::move(range.values);
    if (i == 0) {
      base::set_stage(progress, "Modulator", channels * o.design.factor * o.span);
    }
    o.modulations[i] = o.start(i, o.known_peak.value_or(o.scan.peak));
  }
}

}  // namespace

TrackResult convert_dsd_overlapped(const TrackJob& job, const PlannedTrack& track,
                                   io::DecodedAudio& audio, const core::ReconstructionPlan& plan,
                                   std::uint64_t need_bytes, SteadyTime stage1_started) {
  const OutputWindow& window = track.window;
  base::ensure(window.start >= window.lead, "output window starts before the output");
  Overlap o{job, track, plan};
  o.first = window.start - window.lead;
  o.span = window.lead + window.count + window.tail;
  o.sources = std::move(audio.channels);
  audio.channels.clear();
  io::check_dsf_channels(o.sources.size());
  o.design = design_dsd_stage2(job.settings, track.stage1_rate_hz);
  o.room = loop_room(o, need_bytes);
  o.stage1.resize(o.sources.size());
  o.modulations.resize(o.sources.size());
  if (track.album_peak) {
    o.known_peak = track.album_peak;
  } else if (track.gain.kind != GainMode::Kind::Auto) {
    o.known_peak = 1.0;  // does not enter a fixed level
  }

  stage1_and_start(o);
  job.log(base::tr("Stufe 1 fertig in {:.1f} s", "Stage 1 done in {:.1f} s",
                   seconds_since(stage1_started)));
  core::DsdStage2 stage2 = o.design;
  stage2.gain = dsd_gain_factor(track.gain, o.known_peak.value_or(o.scan.peak));
  log_dsd_stage2(job.settings, stage2, job.log);
  // A modulator that ran at another level than the final one runs again;
  // each channel's stage-1 array goes when its modulator at the final level
  // has made every bit.
  for (std::size_t i = 0; i < o.modulations.size(); ++i) {
    if (o.modulations[i]->gain() != stage2.gain) {
      o.modulations[i]->abandon();
      o.modulations[i] = o.start(i, o.known_peak.value_or(o.scan.peak));
    }
    o.modulations[i]->keep_level();
  }

  // The file grows while the modulators run; the kept range of each
  // channel's bits is read in place (no trimmed copy).
  DsfStream::Layout layout;
  layout.first_byte = kept_bits_start(window.lead, stage2.factor);
  layout.bytes = kept_bits_length(window.count, stage2.factor);
  layout.samples = stage2.factor * window.count;
  layout.made = stage2.factor * o.span;
  layout.rate_hz = stage2.dsd_rate;
  // The bits the writer reads live in these until it has ended: declared
  // before it, so that on every way out the writer is joined first.
  std::vector<core::ChannelDsd> results;
  std::vector<ChannelBits> pairs;
  DsfStream stream(job, audio, o.modulations, layout);

  results.reserve(o.modulations.size());
  for (const auto& modulation : o.modulations) results.push_back(modulation->finish());
  if (stream.failed()) stream.finish();  // its error, before any end state is stored
  throw_if_cancelled(job.progress);

  pairs = take_end_states(job.gapless_lists, track.carry, std::move(results));
  log_dsd_resets(pairs, job.log);
  base::set_stage(job.progress, base::tr("Schreiben", "Writing"), 0);
  const io::DsfTagReport report = stream.finish();
  return finish_dsf_file(job, track, stage2, audio, report, stream.part());
}

}  // namespace tessarine::engine
