/*
 * Serves the page bytes that the build embeds, and fingerprints text by hashing it with one 0xFF
 * byte appended; page_fingerprint caches the page's fingerprint in a function-local static.
 */
#include "server/http/page.h"

#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "base/siphash.h"

namespace tessarine::server {

// Generated from page/index.html by the build (cmake/embed_bytes.cmake).
extern const unsigned char kEmbeddedPage[];
extern const std::size_t kEmbeddedPageSize;

std::string_view page_text() {
  return {reinterpret_cast<const char*>(kEmbeddedPage), kEmbeddedPageSize};
}

std::string fingerprint_of(std::string_view text) {
  std::string message(text);
  // The appended byte is part of the hashed input, so the fingerprint is not the hash of the bare
  // text.
  message += '\xFF';
  return fmt::format("{:016x}", base::siphash13(base::SipKey{}, message));
}

const std::string& page_fingerprint() {
  static const std::string fingerprint = fingerprint_of(page_text());
  return fingerprint;
}

}  // namespace tessarine::server
