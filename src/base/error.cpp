/*
 * Implements the error value: a root message plus context messages stored innermost first,
 * combined into the short form joined by ": " or the long "Caused by:" form. Every text is built
 * from chain(), so the Cancelled root text follows the current language at each call.
 */
#include "base/error.h"

#include <utility>

#include "base/messages.h"

namespace tessarine::base {

Error::Error(std::string message, ErrorKind kind) : root_(std::move(message)), kind_(kind) {}

std::string Error::root_text() const {
  if (kind_ == ErrorKind::Cancelled) return english() ? "cancelled" : "abgebrochen";
  return root_;
}

Error& Error::add_context(std::string outer) {
  context_.push_back(std::move(outer));
  return *this;
}

std::vector<std::string> Error::chain() const {
  // Reversing the innermost-first context_ puts the outermost message first; the root always comes
  // last.
  std::vector<std::string> out(context_.rbegin(), context_.rend());
  out.push_back(root_text());
  return out;
}

std::string Error::outermost() const { return context_.empty() ? root_text() : context_.back(); }

std::string Error::short_text() const {
  std::string out;
  for (const std::string& part : chain()) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string Error::long_text() const {
  const std::vector<std::string> parts = chain();
  std::string out = parts.front();
  if (parts.size() == 1) return out;
  out += "\n\nCaused by:";
  // Numbers appear only with two or more causes: three parts give "0: " and "1: ".
  const bool numbered = parts.size() > 2;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    out += "\n    ";
    if (numbered) out += std::to_string(i - 1) + ": ";
    out += parts[i];
  }
  return out;
}

const char* Error::what() const noexcept {
  try {
    // The mutable what_ keeps the returned pointer valid until the next call; any exception falls
    // back to "error" to honour noexcept.
    what_ = short_text();
    return what_.c_str();
  } catch (...) {
    return "error";
  }
}

Cancelled::Cancelled() : Error("Cancelled", ErrorKind::Cancelled) {}

Error interrupted_error() { return Error("cancelled", ErrorKind::Interrupted); }

}  // namespace tessarine::base
