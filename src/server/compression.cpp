/*
 * Reads Accept-Encoding values into weights for gzip and identity, picks a coding for a body size,
 * and rewrites replies that qualify. `encode_reply` is the entry point. It checks that the reply
 * is a 200 page or JSON reply and adds Vary. It then parses the header joined by
 * `accept_encoding_of` with `parse_accept_encoding`, and asks `choose_coding` for a decision; only
 * a Gzip answer replaces the body. Parsing splits the list on commas, then each element on
 * semicolons and equals signs, and keeps the lowest weight seen for each coding.
 */
#include "server/compression.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "server/http/gzip.h"

namespace tessarine::server {

namespace {

// Weights are held in thousandths, so q=1 is 1000 and q=0.25 is 250, and comparing them involves
// no rounding.
constexpr unsigned kFullWeight = 1000;

// Strips only spaces and tabs, the whitespace allowed around list elements and parameters.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The text before the first `separator` (all of it without one); `text`
// keeps what follows the separator.
std::string_view next_piece(std::string_view& text, char separator) {
  const std::size_t at = text.find(separator);
  const std::string_view piece = text.substr(0, at);
  // Without a separator the whole text is the piece and `text` becomes empty, which ends the
  // callers' loops.
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return piece;
}

// qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
std::optional<unsigned> parse_weight(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  const unsigned whole = text[0] == '1' ? kFullWeight : 0;
  text.remove_prefix(1);
  if (text.empty()) return whole;
  if (text[0] != '.' || text.size() > 4) return std::nullopt;
  unsigned fraction = 0;
  // Each digit after the point adds its value times the current place, so "0.25" gives 2×100 +
  // 5×10 = 250; the size limit above allows the point and at most three digits.
  unsigned scale = kFullWeight / 10;
  for (const char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    fraction += static_cast<unsigned>(c - '0') * scale;
    scale /= 10;
  }
  // A leading 1 allows only zeros after the point, so "1.000" gives 1000 and "1.5" is rejected.
  if (whole == kFullWeight && fraction != 0) return std::nullopt;
  return whole + fraction;
}

// The weight of one list element ("coding;q=0.5"): its q parameter, full
// without one, nothing when a q parameter cannot be read. Other parameters
// are passed over.
std::optional<unsigned> element_weight(std::string_view parameters) {
  unsigned weight = kFullWeight;
  // A later q parameter replaces an earlier one; a parameter named q with no "=" leaves an empty
  // value, which fails to parse and so discards the whole element.
  while (!parameters.empty()) {
    std::string_view value = next_piece(parameters, ';');
    const std::string_view name = trimmed(next_piece(value, '='));
    if (!base::equals_ignoring_ascii_case(name, "q")) continue;
    const std::optional<unsigned> q = parse_weight(trimmed(value));
    if (!q) return std::nullopt;
    weight = *q;
  }
  return weight;
}

// The lowest of the weights given to one coding.
void note_weight(std::optional<unsigned>& slot, unsigned weight) {
  // The first weight seen fills the slot and later ones keep the smaller, so "gzip;q=0.8,
  // gzip;q=0.3" gives 300.
  slot = std::min(slot.value_or(weight), weight);
}

bool is_compressible(const HttpReply& reply) {
  if (reply.status != 200) return false;
  // Only the first Content-Type header is looked at, and its value prefix is compared with exact
  // case.
  const auto type = std::find_if(reply.headers.begin(), reply.headers.end(), [](const Header& h) {
    return base::equals_ignoring_ascii_case(h.name, "Content-Type");
  });
  if (type == reply.headers.end()) return false;
  const std::string_view value = type->value;
  return value.starts_with("application/json") || value.starts_with("text/html");
}

}  // namespace

AcceptedCodings parse_accept_encoding(std::optional<std::string_view> value) {
  std::optional<unsigned> gzip;
  std::optional<unsigned> identity;
  std::optional<unsigned> any;
  std::string_view list = value.value_or(std::string_view());
  while (!list.empty()) {
    std::string_view element = next_piece(list, ',');
    const std::string_view coding = trimmed(next_piece(element, ';'));
    // Empty elements, as in "gzip,,identity" or after a trailing comma, are passed over.
    if (coding.empty()) continue;
    const std::optional<unsigned> weight = element_weight(element);
    if (!weight) continue;
    if (base::equals_ignoring_ascii_case(coding, "gzip") ||
        base::equals_ignoring_ascii_case(coding, "x-gzip")) {
      note_weight(gzip, *weight);
    } else if (base::equals_ignoring_ascii_case(coding, "identity")) {
      note_weight(identity, *weight);
    } else if (coding == "*") {
      note_weight(any, *weight);
    }
  }
  // gzip without its own entry takes the weight of "*", else 0; identity keeps its own entry or
  // that of "*", and stays absent when neither is named. Example: "*;q=0.4" gives gzip 400 and
  // identity 400.
  return AcceptedCodings{gzip.value_or(any.value_or(0)), identity ? identity : any};
}

ContentCoding choose_coding(const AcceptedCodings& accepted, std::size_t body_bytes) {
  const std::optional<unsigned>& identity = accepted.identity_weight;
  // The order of the tests settles conflicts: a refused gzip wins first, then a refused identity
  // forces gzip even for tiny bodies, and only after that do size and weights count. Example:
  // "gzip;q=0.5, identity;q=0.8" with a 10 KiB body gives Identity because 800 exceeds 500, and
  // plain "gzip" with a 4 KiB body gives Identity by size.
  if (accepted.gzip_weight == 0) return ContentCoding::Identity;
  if (identity && *identity == 0) return ContentCoding::Gzip;
  if (body_bytes <= kGzipThresholdBytes) return ContentCoding::Identity;
  if (identity && *identity > accepted.gzip_weight) return ContentCoding::Identity;
  return ContentCoding::Gzip;
}

std::optional<std::string> accept_encoding_of(const HttpRequest& request) {
  std::optional<std::string> joined;
  const auto [first, last] = request.equal_range(boost::beast::http::field::accept_encoding);
  // Several Accept-Encoding fields form one list; joining them with commas lets the parser treat
  // them as a single value.
  for (auto field = first; field != last; ++field) {
    const std::string_view value(field->value().data(), field->value().size());
    if (joined) {
      *joined += ',';
      *joined += value;
    } else {
      joined.emplace(value);
    }
  }
  return joined;
}

HttpReply encode_reply(HttpReply reply, std::optional<std::string_view> accept_encoding) {
  if (!is_compressible(reply)) return reply;
  // Vary is added before the coding is chosen, so an eligible reply sent uncompressed carries it
  // too and caches keep the two forms apart.
  reply.headers.push_back(make_header("Vary", "Accept-Encoding"));
  const std::string_view body = reply.body_bytes();
  const AcceptedCodings accepted = parse_accept_encoding(accept_encoding);
  if (choose_coding(accepted, body.size()) == ContentCoding::Identity) return reply;
  // The reply's `kept` is handed to gzip with the body, and it is cleared once the compressed
  // bytes have taken the body's place.
  std::string compressed = gzip(body, reply.kept);
  reply.body = std::move(compressed);
  reply.kept.clear();
  reply.headers.push_back(make_header("Content-Encoding", "gzip"));
  return reply;
}

}  // namespace tessarine::server
