#include "cli/progress_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/messages.h"
#include "support/language.h"
#include "support/time_bound.h"

namespace tessarine::cli {
namespace {

using namespace std::chrono_literals;

std::string bar(int filled) { return std::string(filled, '#') + std::string(30 - filled, '-'); }

TEST(ProgressLine, DrawnText) {
  const test::Language language(false);
  struct Case {
    double fraction;
    double elapsed;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0.5, 30.0, "\r  L [" + bar(15) + "]  50 %  noch ca. 0:30     "},
      {1.0, 12.0, "\r  L [" + bar(30) + "] 100 %  noch ca. 0:00     "},
      {0.0, 0.0, "\r  L [" + bar(0) + "]   0 %  …     "},
      {0.02, 10.0, "\r  L [" + bar(1) + "]   2 %  …     "},
      {0.021, 10.5, "\r  L [" + bar(1) + "]   2 %  noch ca. 8:09     "},
      {1.0 / 60.0, 1.0, "\r  L [" + bar(1) + "]   2 %  …     "},
      {1.0 / 12.0, 1.0, "\r  L [" + bar(3) + "]   8 %  noch ca. 0:11     "},
      {0.5, 4500.0, "\r  L [" + bar(15) + "]  50 %  noch ca. 75:00     "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_line_text(c.fraction, "L", c.elapsed), c.expected) << c.fraction;
  }
  base::set_english(true);
  EXPECT_EQ(remaining_text(0.5, 65.0), "about 1:05 left");
  EXPECT_EQ(remaining_text(0.5, 65.9), "about 1:05 left");
}

// A clock that only moves when the loop waits; each wait runs the next step
// of a script (changing the progress or ending the track).
class FakeIo final : public ProgressIo {
 public:
  explicit FakeIo(std::vector<std::function<void()>> steps) : steps_(std::move(steps)) {}
  ProgressClock::time_point now() override { return ProgressClock::time_point{} + elapsed_; }
  void wait(const TrackEnd&, std::chrono::milliseconds duration) override {
    elapsed_ += duration;
    if (next_ < steps_.size()) steps_[next_++]();
  }
  void write(std::string_view text) override { output.append(text); }

  std::string output;

 private:
  std::vector<std::function<void()>> steps_;
  std::size_t next_ = 0;
  std::chrono::milliseconds elapsed_{1000};
};

TEST(ProgressLine, LoopScenarios) {
  const test::Language language(true);  // the closing label stays German
  base::Progress progress;
  TrackEnd done;
  auto finish = [&] { done.set(); };

  {  // Already finished: nothing at all.
    done.set();
    FakeIo io({});
    progress_loop(progress, done, io);
    EXPECT_EQ(io.output, "");
    done.clear();
  }
  {  // Stages without a count draw nothing.
    base::set_stage(progress, "Reading", 0);
    FakeIo io({[&] { base::set_stage(progress, "Writing", 0); }, finish});
    progress_loop(progress, done, io);
    EXPECT_EQ(io.output, "");
    done.clear();
  }
  {  // A counted stage that is still running when the track ends.
    base::set_stage(progress, "Modulator", 100);
    FakeIo io({[&] { progress.done = 50; }, finish});
    progress_loop(progress, done, io);
    EXPECT_EQ(io.output, "\r  Modulator [" + bar(0) + "]   0 %  …     " +  //
                             "\r  Modulator [" + bar(15) + "]  50 %  about 0:00 left     " +
                             "\r  Modulator [" + bar(30) + "] 100 %  about 0:00 left     \n");
    done.clear();
  }
  {  // A counted stage followed by an uncounted one closes with "fertig".
    base::set_stage(progress, "Modulator", 4);
    progress.done = 1;
    FakeIo io(
        {[&] { progress.done = 2; }, [&] { base::set_stage(progress, "Writing", 0); }, finish});
    progress_loop(progress, done, io);
    EXPECT_EQ(io.output, "\r  Modulator [" + bar(8) + "]  25 %  about 0:00 left     " +
                             "\r  Modulator [" + bar(15) + "]  50 %  about 0:00 left     " +
                             "\r  fertig [" + bar(30) + "] 100 %  about 0:00 left     \n");
    done.clear();
  }
  {  // The track ends after the switch to an uncounted stage, before a tick
     // saw it: the line closes with "fertig", never with that stage's label.
    base::set_stage(progress, "Modulator", 4);
    progress.done = 2;
    FakeIo io({[&] {
      base::set_stage(progress, "Writing", 0);
      done.set();
    }});
    progress_loop(progress, done, io);
    EXPECT_EQ(io.output, "\r  Modulator [" + bar(15) + "]  50 %  about 0:00 left     " +
                             "\r  fertig [" + bar(30) + "] 100 %  about 0:00 left     \n");
    EXPECT_THAT(io.output, ::testing::Not(::testing::HasSubstr("Writing")));
    done.clear();
  }
  {  // Channel after channel: each counted stage gets its own line, closed by
     // "fertig" when the uncounted stage between them is seen.
    base::set_stage(progress, "Modulator", 2);
    FakeIo io({[&] { base::set_stage(progress, "Stage 1", 0); },
               [&] { base::set_stage(progress, "Modulator", 2); }, [&] { progress.done = 2; },
               finish});
    progress_loop(progress, done, io);
    EXPECT_EQ(io.output, "\r  Modulator [" + bar(0) + "]   0 %  …     " + "\r  fertig [" + bar(30) +
                             "] 100 %  about 0:00 left     \n" + "\r  Modulator [" + bar(0) +
                             "]   0 %  …     " + "\r  Modulator [" + bar(30) +
                             "] 100 %  about 0:00 left     " + "\r  Modulator [" + bar(30) +
                             "] 100 %  about 0:00 left     \n");
    done.clear();
  }
  {  // done above total (counters read at two moments) is limited to 100 %.
    base::set_stage(progress, "M", 10);
    progress.done = 20;
    FakeIo io({finish});
    progress_loop(progress, done, io);
    EXPECT_THAT(io.output, ::testing::StartsWith("\r  M [" + bar(30) + "] 100 %"));
    done.clear();
  }
}

TEST(ProgressLine, EstimateUsesTimeSinceTheLineStarted) {
  const test::Language language(false);
  base::Progress progress;
  TrackEnd done;
  base::set_stage(progress, "M", 100);
  // Ticks at 0, 0.5, 1.0 s after the line started; 25 % done at 1.0 s → 3 s left.
  FakeIo io({[&] { progress.done = 10; }, [&] { progress.done = 25; }, [&] { done.set(); }});
  progress_loop(progress, done, io);
  EXPECT_THAT(io.output, ::testing::HasSubstr("  25 %  noch ca. 0:03     "));
}

// Waits on the track's end as the terminal does, but with a limit far longer
// than any test: only the end of the track can end a wait. Counts the waits
// and whether the last one ended because the track had ended.
class EndOnlyTerminal final : public ProgressIo {
 public:
  ProgressClock::time_point now() override { return ProgressClock::now(); }
  void wait(const TrackEnd& end, std::chrono::milliseconds) override {
    ++waits;
    woken_by_end = end.wait_for(std::chrono::hours(1));
  }
  void write(std::string_view) override {}
  int waits = 0;
  bool woken_by_end = false;
};

// The guard turns a thread that is never woken into a failure (the test
// program ends) instead of a hang; it bounds nothing that a working wake-up
// comes near.
constexpr std::chrono::seconds kWakeUpGuard{120};

TEST(ProgressLine, TheEndOfTheTrackWakesTheThreadFromItsWait) {
  base::Progress progress;
  base::set_stage(progress, "Modulator", 100);
  TrackEnd end;
  EndOnlyTerminal terminal;
  test::finishes_within(kWakeUpGuard, "the progress thread", [&] {
    std::thread thread([&] { progress_loop(progress, end, terminal); });
    std::this_thread::sleep_for(50ms);
    end.set();
    thread.join();
  });
  // One wait, ended by the track's end; no further tick after it.
  EXPECT_EQ(terminal.waits, 1);
  EXPECT_TRUE(terminal.woken_by_end);
}

TEST(ProgressLine, TheTerminalsWaitEndsWithTheTrack) {
  // The program's own wait, with an interval no track would sit out.
  TrackEnd end;
  test::finishes_within(kWakeUpGuard, "the terminal's wait", [&] {
    std::thread setter([&] {
      std::this_thread::sleep_for(50ms);
      end.set();
    });
    terminal_progress_io().wait(end, std::chrono::hours(1));
    setter.join();
  });
  EXPECT_TRUE(end.is_set());
}

TEST(ProgressLine, TrackEndCanBeClearedForTheNextTrack) {
  TrackEnd end;
  EXPECT_FALSE(end.wait_for(1ms));
  end.set();
  EXPECT_TRUE(end.is_set());
  EXPECT_TRUE(end.wait_for(0ms));
  end.clear();
  EXPECT_FALSE(end.is_set());
  EXPECT_FALSE(end.wait_for(1ms));
}

}  // namespace
}  // namespace tessarine::cli
