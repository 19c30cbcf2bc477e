/*
 * Parses a Host header value into host and port, then checks the host against IP literal syntax,
 * "localhost" and the names stored at construction. `split_host_port` checks only the form of the
 * text; `allows` decides on the host part alone, ignoring the port. `machine_host_names` reads the
 * system's host name to give the machine's own names.
 */
#include "server/http/allowed_hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>

#include "base/ascii.h"

namespace tessarine::server {

namespace {

std::string_view without_final_dot(std::string_view name) {
  // Only one final dot is removed: "example.." keeps one.
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

bool is_ip_literal(std::string_view host) {
  std::string text;
  int family = AF_INET;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return false;
    // The text between the brackets goes to the IPv6 parser. An unbracketed host is tried only as
    // IPv4, so a bare IPv6 address is not a literal.
    text = host.substr(1, host.size() - 2);
    family = AF_INET6;
  } else {
    text = host;
  }
  // The buffer is sized for IPv6, which also holds an IPv4 result.
  std::array<unsigned char, sizeof(in6_addr)> address{};
  return ::inet_pton(family, text.c_str(), address.data()) == 1;
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text) {
  HostPort result;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the host. What follows the "]" must be empty or ":port", so "[::1]x"
    // fails.
    result.host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    // The first colon splits, so an unbracketed "a:b:c" leaves ":b:c", whose number parse fails.
    const std::size_t colon = text.find(':');
    result.host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  // An empty host, as in ":80" or "", is refused.
  if (result.host.empty()) return std::nullopt;
  if (rest.empty()) return result;
  if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), port);
  // `from_chars` must consume every byte after the colon: "80a" fails on `end`, "+80" fails on
  // `ec`, and 65536 fails on the range test.
  if (ec != std::errc() || end != rest.data() + rest.size() || port > 65535) return std::nullopt;
  result.port = port;
  return result;
}

AllowedHosts::AllowedHosts(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string_view bare = without_final_dot(name);
    if (!bare.empty()) names_.emplace_back(bare);
  }
}

bool AllowedHosts::allows(std::string_view host_header) const {
  const std::optional<HostPort> parts = split_host_port(host_header);
  if (!parts) return false;
  // The literal test sees the raw host; the final-dot strip below applies only to names.
  if (is_ip_literal(parts->host)) return true;
  const std::string_view name = without_final_dot(parts->host);
  if (base::equals_ignoring_ascii_case(name, "localhost")) return true;
  return std::any_of(names_.begin(), names_.end(), [&](const std::string& allowed) {
    return base::equals_ignoring_ascii_case(name, allowed);
  });
}

std::vector<std::string> machine_host_names() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  // One byte is held back, so the zeroed buffer stays NUL-terminated even when `gethostname`
  // truncates without terminating.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') return {};
  const std::string name = buffer.data();
  // Takes the label before the first dot plus ".local": "box.lan" gives "box.lan" and "box.local",
  // and "box" gives "box" and "box.local".
  return {name, name.substr(0, name.find('.')) + ".local"};
}

}  // namespace tessarine::server
