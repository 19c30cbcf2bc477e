// The browser page, embedded into the program at build time from
// src/server/page/index.html: no request reads a file to serve it.
//
// `page_fingerprint` is the page's SipHash-1-3 with both keys 0 over the page
// bytes followed by one 0xFF byte, as 16 lower-case hexadecimal digits; the
// status reply sends it as `ui` so an open page notices a new build. Computed
// once, on first use. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tessarine::server {

// The page's bytes, exactly as embedded.
std::string_view page_text();

const std::string& page_fingerprint();

// The fingerprint of any text by the same rule (exposed for tests).
std::string fingerprint_of(std::string_view text);

}  // namespace tessarine::server
