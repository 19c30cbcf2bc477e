// Message language of the whole process.
//
// Every user-visible text of the engine and the programs exists in German and
// English; `english_messages` picks one at the moment the text is built (not
// when it is shown, except for `Cancelled`, see error.h). The switch is a
// relaxed atomic: a message built concurrently with a switch may come out in
// either language, never garbled.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <utility>

namespace tessarine::base {

// Off = German (the default), on = English.
inline std::atomic<bool> english_messages{false};

inline bool english() { return english_messages.load(std::memory_order_relaxed); }

inline void set_english(bool on) { english_messages.store(on, std::memory_order_relaxed); }

// Builds the German or the English text, whichever the switch selects now.
// Both format strings are checked at compile time against the arguments.
template <class... Args>
std::string tr(fmt::format_string<Args...> german, fmt::format_string<Args...> english_text,
               Args&&... args) {
  return english() ? fmt::format(english_text, std::forward<Args>(args)...)
                   : fmt::format(german, std::forward<Args>(args)...);
}

}  // namespace tessarine::base
