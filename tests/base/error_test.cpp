/*
 * Tests base::Error and nearby helpers: how context layers form the short and long texts, that
 * context added in a catch survives a rethrow, that the cancelled and interrupted errors take
 * their text from the language when shown, and that tr and ensure behave as shown.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/assert.h"
#include "base/messages.h"
#include "support/assertion_text.h"
#include "support/language.h"

namespace tessarine::base {
namespace {

TEST(Error, ShortAndLongForms) {
  Error one("root");
  EXPECT_EQ(one.short_text(), "root");
  EXPECT_EQ(one.long_text(), "root");

  Error two("root");
  two.add_context("outer");
  EXPECT_EQ(two.short_text(), "outer: root");
  // One cause stands indented alone; with two or more, each gets an index from 0, outermost cause
  // first.
  EXPECT_EQ(two.long_text(), "outer\n\nCaused by:\n    root");
  EXPECT_EQ(two.outermost(), "outer");

  Error three("root");
  three.add_context("middle").add_context("outer");
  EXPECT_EQ(three.short_text(), "outer: middle: root");
  EXPECT_EQ(three.long_text(), "outer\n\nCaused by:\n    0: middle\n    1: root");
  EXPECT_STREQ(three.what(), "outer: middle: root");
}

TEST(Error, ContextSurvivesRethrow) {
  try {
    try {
      throw Error("inner");
    } catch (Error& e) {
      e.add_context("layer");
      throw;
    }
  } catch (const Error& e) {
    EXPECT_EQ(e.short_text(), "layer: inner");
    EXPECT_EQ(e.kind(), ErrorKind::Failure);
  }
}

TEST(Error, CancelledTextFollowsLanguageWhenShown) {
  const test::Language language(false);
  Cancelled cancelled;
  // The text follows the language when short_text is called, not when the error was made.
  EXPECT_EQ(cancelled.short_text(), "abgebrochen");
  set_english(true);
  EXPECT_EQ(cancelled.short_text(), "cancelled");
  // A copy sliced to Error stays cancelled.
  Error sliced = cancelled;
  EXPECT_TRUE(sliced.is_cancelled());
  EXPECT_EQ(sliced.short_text(), "cancelled");
}

TEST(Error, InterruptedIsNeitherFailureNorCancelled) {
  Error e = interrupted_error();
  EXPECT_TRUE(e.is_interrupted());
  EXPECT_FALSE(e.is_cancelled());
  // Shown as "cancelled" like a cancellation, yet is_cancelled is false.
  EXPECT_EQ(e.short_text(), "cancelled");
}

TEST(Messages, TrPicksLanguageAtBuildTime) {
  const test::Language language(false);
  EXPECT_EQ(tr("{} Kanäle", "{} channels", 2), "2 Kanäle");
  set_english(true);
  EXPECT_EQ(tr("{} Kanäle", "{} channels", 2), "2 channels");
}

TEST(Assert, EnsureThrowsInternalError) {
  // ensure(true, ...) throws nothing, which assertion_text reports as "no assertion".
  EXPECT_EQ(test::assertion_text([] { ensure(true, "never"); }), "no assertion");
  EXPECT_EQ(test::assertion_text([] { ensure(false, "only upsampling is supported"); }),
            "only upsampling is supported");
}

}  // namespace
}  // namespace tessarine::base
