// UTF-8 text helpers shared by the name reader and the writers.
//
// The lossy decoding and validity test live in base/utf8.h (the core shows
// paths in its messages too) and are used here under their io names; the
// whitespace helpers are the name reader's own. All functions are pure and
// thread-safe; none fails.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace tessarine::io {

using base::decode_utf8_lossy;
using base::encode_utf8;
using base::is_valid_utf8;
using base::utf8_lossy;

// True for characters with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// `text` without leading and trailing Unicode whitespace.
std::u32string_view trim_whitespace(std::u32string_view text);

}  // namespace tessarine::io
