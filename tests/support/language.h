// Test helper: the message language for the length of a scope.
//
// Sets the process-wide language switch on construction and restores German
// (the default) on destruction, so that a failing test cannot leave English
// behind for the next one. Not for tests that run messages on several threads
// with different languages.
#pragma once

#include "base/messages.h"

namespace tessarine::test {

class Language {
 public:
  explicit Language(bool english) { base::set_english(english); }
  ~Language() { base::set_english(false); }
  Language(const Language&) = delete;
  Language& operator=(const Language&) = delete;
};

}  // namespace tessarine::test
