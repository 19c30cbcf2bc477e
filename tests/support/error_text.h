// Test helper: the text of the error that a call ends in.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace tessarine::test {

// The short text (chain joined by ": ") of the base::Error that `call`
// throws, or "no error" when it returns normally. Other exceptions pass through.
inline std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const base::Error& error) {
    return error.short_text();
  }
  return "no error";
}

}  // namespace tessarine::test
