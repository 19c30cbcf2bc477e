/*
 * Tests stage_fraction, which gives done over total capped at 1 and nothing for a zero total, and
 * update_eta, which keeps timed fraction samples per stage in an EtaHistory and estimates the
 * seconds left. Explicit steady-clock time points let the span, stage, quiet and ageing rules be
 * checked without waiting.
 */
#include "server/state/eta.h"

#include <gtest/gtest.h>

namespace tessarine::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(StageFraction, CappedAndAbsentWithoutTotal) {
  EXPECT_FALSE(stage_fraction(5, 0).has_value());
  EXPECT_DOUBLE_EQ(*stage_fraction(1, 4), 0.25);
  EXPECT_DOUBLE_EQ(*stage_fraction(9, 4), 1.0);
}

// Polls once a second while the fraction rises from 0.10 to 0.20 over 10 s:
// 0.8 left at 0.01 per second.
TEST(Eta, SteadyRiseGivesTheRemainingTime) {
  EtaHistory history;
  const auto start = SteadyClock::time_point{} + seconds(100);
  std::optional<double> eta;
  for (int i = 0; i <= 10; ++i) {
    eta = update_eta(history, "Modulator", 0.10 + 0.01 * i, false, start + seconds(i));
  }
  ASSERT_TRUE(eta.has_value());
  // 0.8 / 0.01 gives 80 s; the tolerance only absorbs rounding in the 0.01 steps.
  EXPECT_NEAR(*eta, 80.0, 1e-9);
}

TEST(Eta, NeedsMoreThanTwoSecondsAndARisingFraction) {
  EtaHistory history;
  const auto t = SteadyClock::time_point{} + seconds(5);
  EXPECT_FALSE(update_eta(history, "s", 0.1, false, t));
  EXPECT_FALSE(update_eta(history, "s", 0.2, false, t + seconds(2)));  // exactly 2 s: not above
  // 2001 ms after the first sample is just past the minimum span, and the fraction rose, so an
  // estimate appears.
  EXPECT_TRUE(update_eta(history, "s", 0.3, false, t + milliseconds(2001)));
  EtaHistory flat;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(update_eta(flat, "s", 0.5, false, t + seconds(i)));
}

TEST(Eta, QuietModeHidesTheEstimateButKeepsSampling) {
  EtaHistory history;
  const auto t = SteadyClock::time_point{} + seconds(5);
  update_eta(history, "s", 0.1, true, t);
  EXPECT_FALSE(update_eta(history, "s", 0.5, true, t + seconds(4)));
  // Both quiet calls recorded a sample, so leaving quiet mode at 5 s can estimate at once from a 5
  // s span.
  EXPECT_EQ(history.samples.size(), 2u);
  EXPECT_TRUE(update_eta(history, "s", 0.6, false, t + seconds(5)));
}

TEST(Eta, NewStageStartsAfreshAndOldSamplesAge) {
  EtaHistory history;
  const auto t = SteadyClock::time_point{} + seconds(5);
  update_eta(history, "a", 0.1, false, t);
  update_eta(history, "a", 0.2, false, t + seconds(3));
  // Switching to stage b drops a's samples and keeps only b's first one, so there is no span yet.
  EXPECT_FALSE(update_eta(history, "b", 0.3, false, t + seconds(4)));
  EXPECT_EQ(history.samples.size(), 1u);
  // A stage without a count adds no sample, yet older samples still estimate.
  update_eta(history, "b", 0.4, false, t + seconds(7));
  EXPECT_TRUE(update_eta(history, "b", std::nullopt, false, t + seconds(8)));
  // At 21 s the oldest sample goes.
  update_eta(history, "b", std::nullopt, false, t + seconds(25));
  // Only the sample from t + 7 s, now 18 s old, remains.
  EXPECT_EQ(history.samples.size(), 1u);
}

}  // namespace
}  // namespace tessarine::server
