// The names a request may carry in its Host header.
//
// After a DNS answer has switched a web site's name to this server's address,
// the site's page sends that name as Host and as Origin, so the two agree:
// only the name itself tells such a request from the user's own. Allowed are
// IP literals (IPv4 in dotted decimal, IPv6 in brackets), "localhost", and the
// names given at start: the machine's host name with "<name>.local", the
// --host-name value and every --allow-host name (a reverse proxy, a DNS name
// of one's own). Names compare without regard to ASCII case and to one final
// dot. A port, when given, must be a decimal number up to 65535; it is not
// compared, since a reverse proxy may pass on its own.
//
// Immutable after construction; reading it is thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::server {

// "host[:port]" with an optional bracketed IPv6 literal (the brackets kept in
// `host`); the port is absent when not given. Nothing for text that is not of
// this form.
struct HostPort {
  std::string_view host;
  std::optional<unsigned> port;
};
std::optional<HostPort> split_host_port(std::string_view text);

class AllowedHosts {
 public:
  // IP literals and "localhost" only.
  AllowedHosts() = default;
  // Those and `names` (empty names are passed over).
  explicit AllowedHosts(const std::vector<std::string>& names);

  // True when the value of a Host header names an allowed host.
  bool allows(std::string_view host_header) const;

 private:
  std::vector<std::string> names_;  // without a final dot
};

// The machine's own names as the system reports its host name: the name, and
// "<first label>.local" for the local multicast DNS; none when it has none.
std::vector<std::string> machine_host_names();

}  // namespace tessarine::server
