// UTF-8 text from bytes that are usually, but not always, valid UTF-8
// (paths, tag values).
//
// `decode_utf8_lossy` turns such bytes into code points, replacing every
// maximal ill-formed subsequence with U+FFFD (the practice the Unicode
// standard recommends, chapter 3, "U+FFFD Substitution of Maximal Subparts").
// Every message that shows a path shows it through `utf8_lossy`, so that no
// invalid byte reaches a terminal, a log or a JSON reply. All functions are
// pure and thread-safe; none fails.
#pragma once

#include <string>
#include <string_view>

namespace tessarine::base {

// Code points of `bytes`; invalid sequences become U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

// UTF-8 bytes of `text`. Surrogates and values above U+10FFFF become U+FFFD.
std::string encode_utf8(std::u32string_view text);

// `bytes` with invalid sequences replaced by U+FFFD, as UTF-8.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (`utf8_lossy` leaves it unchanged).
bool is_valid_utf8(std::string_view bytes);

}  // namespace tessarine::base
