// Content coding of replies: the page and the JSON replies go out
// gzip-compressed when the client accepts gzip and the body is larger than
// kGzipThresholdBytes; everything else goes out as it is.
//
// Which replies: status 200 with Content-Type "text/html…" or
// "application/json…". They all carry "Vary: Accept-Encoding", compressed or
// not, since whether one is compressed depends on that header. Error
// replies, the 404 and 204 replies and pictures (compressed already) are
// never touched. A compressed reply carries "Content-Encoding: gzip"; its
// body decompresses to exactly the bytes of the uncompressed one. Texts the
// server keeps (the page, the status reply's queue) are compressed once and
// their compressed bytes reused (gzip.h).
//
// Accept-Encoding (RFC 9110, 12.5.3), read from all of a request's
// Accept-Encoding fields together:
//   - a list of codings, each with an optional weight "q=" (0 to 1, at most
//     three decimals); names and the parameter name compare without regard
//     to case; "x-gzip" counts as "gzip"; an element with an unreadable
//     weight is ignored; a coding named twice counts with its lowest weight;
//   - gzip's weight is its own entry's, else that of "*", else 0 (refused);
//   - identity is refused by "identity;q=0", or by "*;q=0" without an entry
//     of its own; otherwise it is acceptable;
//   - gzip is used when it is accepted and identity refused (whatever the
//     size), or when it is accepted, the body is larger than the threshold
//     and identity's stated weight (its own or that of "*", if any) is not
//     above gzip's;
//   - a request without the header, or with an empty one, gets identity
//     (most clients without it cannot decode gzip); so does one that refuses
//     both, as HTTP allows a server to disregard the header rather than
//     answer 406.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/http_io.h"
#include "server/router.h"

namespace tessarine::server {

inline constexpr std::size_t kGzipThresholdBytes = std::size_t{8} * 1024;

enum class ContentCoding { Identity, Gzip };

// What an Accept-Encoding value says about the two codings the server has.
// Weights are in thousandths (q=0.5 is 500).
struct AcceptedCodings {
  unsigned gzip_weight = 0;                 // 0: refused
  std::optional<unsigned> identity_weight;  // stated by its own entry or "*"
  bool operator==(const AcceptedCodings&) const = default;
};

AcceptedCodings parse_accept_encoding(std::optional<std::string_view> value);

ContentCoding choose_coding(const AcceptedCodings& accepted, std::size_t body_bytes);

// The request's Accept-Encoding fields joined by ","; nothing without one.
std::optional<std::string> accept_encoding_of(const HttpRequest& request);

// `reply` as it goes out to a client that sent `accept_encoding` (above).
HttpReply encode_reply(HttpReply reply, std::optional<std::string_view> accept_encoding);

}  // namespace tessarine::server
