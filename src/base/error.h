// The system's error value.
//
// An `Error` carries a root message and a chain of context messages added by
// the layers it passes through (each layer adds its context once, with
// `add_context` on a caught error and `throw;`). Users see either the short
// form, the chain joined by ": " outermost first, or the long form printed by a
// program that ends with an error:
//
//   outermost
//   <empty line>
//   Caused by:
//       0: next
//       1: root          (numbers only when there are two or more causes)
//
// The kind tells callers apart from plain failures:
//   - `Cancelled` (its own type): a conversion stopped through its cancel flag.
//     Its root text is chosen in the language in force when it is shown.
//   - `Interrupted`: an I/O step stopped by the cancel flag (the root text is
//     "cancelled"); the engine turns it into `Cancelled`.
//
// Errors are plain values; copying is cheap enough for error paths. Not
// thread-safe for concurrent modification, like any value.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace tessarine::base {

enum class ErrorKind { Failure, Interrupted, Cancelled };

class Error : public std::exception {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Failure);

  // Adds an outer context message; returns *this for `throw e.add_context(..)`.
  Error& add_context(std::string outer);

  ErrorKind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == ErrorKind::Cancelled; }
  bool is_interrupted() const noexcept { return kind_ == ErrorKind::Interrupted; }

  // Messages outermost first; the last one is the root.
  std::vector<std::string> chain() const;
  // The outermost message alone.
  std::string outermost() const;
  // The chain joined by ": ", outermost first.
  std::string short_text() const;
  // The outermost message followed by its numbered causes (see above).
  std::string long_text() const;

  // The short form, rebuilt at each call (the language may have changed).
  const char* what() const noexcept override;

 private:
  std::string root_text() const;

  std::string root_;
  std::vector<std::string> context_;  // innermost first, as added
  ErrorKind kind_;
  mutable std::string what_;
};

// A conversion stopped because its cancel flag was set. Shown as "abgebrochen"
// or "cancelled" according to the language switch at the moment it is shown.
// The kind, not the dynamic type, decides the text, so a copy sliced to
// `Error` still reads and tests as cancelled.
class Cancelled : public Error {
 public:
  Cancelled();
};

// The interrupted I/O error of a step stopped by the cancel flag.
Error interrupted_error();

}  // namespace tessarine::base
