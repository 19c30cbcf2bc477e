// Test helper: one environment variable set for the length of a scope (the
// memory plan's switches, for instance); the variable is removed again on
// destruction. Not thread-safe (setenv); tests that use it run the engine on
// their own thread only.
#pragma once

#include <stdlib.h>

#include <string>
#include <utility>

namespace tessarine::test {

class ScopedEnvironment {
 public:
  // An empty name sets nothing (a table row without a switch).
  ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
    if (!name_.empty()) ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (!name_.empty()) ::unsetenv(name_.c_str());
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
};

}  // namespace tessarine::test
