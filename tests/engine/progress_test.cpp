/*
 * Checks the shared progress record and the stage helpers built on it. A stage change replaces the
 * text and resets done and total, while pause and cancel stay as the caller set them.
 * throw_if_cancelled turns a set cancel flag into a base::Error.
 */
#include "engine/progress.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/messages.h"
#include "support/language.h"

namespace tessarine::engine {
namespace {

using test::Language;

TEST(Progress, NewRecordIsEmpty) {
  const base::Progress progress;
  EXPECT_EQ(base::stage_text(progress), "");
  EXPECT_EQ(progress.done.load(), 0u);
  EXPECT_EQ(progress.total.load(), 0u);
  EXPECT_FALSE(progress.pause.load());
  EXPECT_FALSE(progress.cancel.load());
}

TEST(Progress, SetStageReplacesTextAndResetsCounters) {
  base::Progress progress;
  // total takes the stage's count, and done starts from zero.
  base::set_stage(progress, "DSD", 1000);
  EXPECT_EQ(base::stage_text(progress), "DSD");
  EXPECT_EQ(progress.total.load(), 1000u);
  // Simulated progress of 1 << 20 units, which the next set_stage has to clear.
  progress.done.fetch_add(1 << 20, std::memory_order_relaxed);
  base::set_stage(progress, "Schreiben", 0);
  EXPECT_EQ(base::stage_text(progress), "Schreiben");
  EXPECT_EQ(progress.done.load(), 0u);
  EXPECT_EQ(progress.total.load(), 0u);
  // The flags belong to the caller: setting a stage leaves them alone.
  progress.pause = true;
  progress.cancel = true;
  base::set_stage(progress, "x", 5);
  EXPECT_TRUE(progress.pause.load());
  EXPECT_TRUE(progress.cancel.load());
}

TEST(Progress, TrackStageTextsInBothLanguages) {
  struct Case {
    TrackStage stage;
    const char* german;
    const char* english;
  };
  const Case cases[] = {
      {TrackStage::Reading, "Einlesen", "Reading"},
      {TrackStage::Reconstruction, "Stufe 1: Rekonstruktion über den ganzen Titel",
       "Stage 1: reconstruction over the whole track"},
      {TrackStage::Quantising, "Quantisieren", "Quantising"},
      {TrackStage::Writing, "Schreiben", "Writing"},
  };
  for (const Case& c : cases) {
    base::Progress progress;
    progress.done = 7;
    progress.total = 9;
    {
      Language german(false);
      // enter_stage writes the text of the active language and resets both counters to zero,
      // checked after the guard ends.
      enter_stage(progress, c.stage);
      EXPECT_EQ(base::stage_text(progress), c.german);
    }
    EXPECT_EQ(progress.done.load(), 0u);
    EXPECT_EQ(progress.total.load(), 0u);
    Language english(true);
    EXPECT_EQ(track_stage_text(c.stage), c.english);
  }
}

TEST(Progress, CancelledIsShownInTheLanguageOfTheMoment) {
  base::Progress progress;
  EXPECT_NO_THROW(throw_if_cancelled(progress));
  progress.cancel = true;
  try {
    throw_if_cancelled(progress);
    FAIL() << "not cancelled";
  } catch (const base::Error& e) {
    // The error is thrown outside any Language guard; its short text follows the language active
    // when short_text is called.
    EXPECT_TRUE(e.is_cancelled());
    {
      Language english(true);
      EXPECT_EQ(e.short_text(), "cancelled");
    }
    Language german(false);
    EXPECT_EQ(e.short_text(), "abgebrochen");
  }
}

}  // namespace
}  // namespace tessarine::engine
