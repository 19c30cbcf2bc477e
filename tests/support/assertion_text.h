// Test helper: the text of the internal assertion that a call ends in.
#pragma once

#include <functional>
#include <string>

#include "base/assert.h"

namespace tessarine::test {

// The message of the base::InternalError that `call` throws, or
// "no assertion" when it returns normally. Other exceptions pass through.
inline std::string assertion_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const base::InternalError& e) {
    return e.what();
  }
  return "no assertion";
}

}  // namespace tessarine::test
