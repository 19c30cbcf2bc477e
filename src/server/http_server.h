// The HTTP front of tessarine-server: the listener, the accept loop and one
// thread per connection.
//
// Each accepted connection is served on a detached thread of its own that
// holds its own share of the state: it reads one request after another
// (HTTP/1.1 keep-alive, pipelining allowed), answers each through the router
// (router.h) and ends when the client closes, does not keep the connection
// alive, or runs out of time (ServeLimits). A request that the parser refuses
// gets 400, or 414 (request line), 431 (headers) or 413 (body) when a bound
// was passed, and the connection closes; so does a request with two Host
// fields, or with a Transfer-Encoding whose final coding is not chunked
// (400), and one whose reply the router marks to close the connection
// (AfterReply::Close: every 400, and the 403 for an unknown Host). A reply
// that cannot be written ends the connection with the line "Anfrage
// fehlgeschlagen: …" / "Request failed: …" on standard error; an internal
// error ends only that connection.
//
// Memory per connection is bounded: the request line and headers may take
// kHeaderLimitBytes, the whole read buffer (which also holds a chunk's size
// line with its extensions and the trailer) kReadBufferBytes, and bodies are
// kept up to 1 MiB (http_io.h).
//
// The accept loop retries passing failures (a full descriptor table, an
// aborted connection, an interrupted call, a network error of the new
// connection) after a short pause and returns any other failure; a thread
// that cannot be started closes its connection and the loop goes on. Past
// the connection caps a new connection gets 503 at once and is closed,
// without a thread, unless it may take the place of a connection that waits
// for a request or reads one without progress (http_server.cpp tells which):
// that one is shut down and the new connection takes its place.
//
// A reply's write ends when what the peer has taken falls behind
// kMinBytesPerSecond after kHeaderTime of grace (http_io.h), however the
// kernel spaces its wake-ups: a reader at or above that rate gets the whole
// reply, however large, and a slower one is cut off.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "server/state/app_state.h"

namespace tessarine::server {

inline constexpr std::uint32_t kHeaderLimitBytes = 64 * 1024;
// The header limit does not count a chunk's size line and extensions nor the
// trailer; the read buffer's own maximum bounds them. The margin lets a
// request whose headers just fit arrive with the start of its body.
inline constexpr std::size_t kReadBufferBytes = kHeaderLimitBytes + 4 * 1024;

// Each connection costs a thread and a descriptor. A browser opens at most six
// connections to one server, so a household's tabs and devices stay far below
// the total, which still leaves the descriptor table (raised to its hard
// limit at start, at least 1024 on usual systems) room for the worker, the
// library scan and the copies.
inline constexpr std::size_t kMaxConnections = 512;
// One client (an IPv4 address, which may be a router's with a household
// behind it, or an IPv6 /64) never takes more than this share, so one client
// cannot lock out the rest.
inline constexpr std::size_t kMaxConnectionsPerAddress = 64;
// An IPv6 client is counted by its /64: a single device may use any number
// of addresses within its network's prefix.
inline constexpr std::size_t kIpv6PrefixBytes = 8;
// From its first byte, a request's line and headers must arrive within this.
// Browsers send them in one piece; only a client that trickles bytes to keep
// its connection (and thread) waits that long.
inline constexpr std::chrono::seconds kHeaderTime{10};
// A kept-alive connection waits this long for its next request. Browsers
// open a new connection when they find an idle one closed.
inline constexpr std::chrono::seconds kIdleTime{15};
// After kHeaderTime of grace, a body and a reply must move at least this fast
// on average (and no read waits longer than kHeaderTime): a 1 MiB body may
// take two minutes, a 16 MiB cover half an hour, but no trickle lasts for
// ever.
inline constexpr std::uint64_t kMinBytesPerSecond = std::uint64_t{8} * 1024;

// When every place is taken, a connection whose request's headers are not in
// after this long, or whose body has fallen behind kMinBytesPerSecond after
// this long, may give its place to a new one (http_server.cpp tells which). A
// browser's headers arrive within milliseconds; a trickling client's never
// do. Places are only ever all taken under an attack, and the shorter this
// time, the shorter the moments in which a flood of fresh connections leaves
// none to take.
inline constexpr std::chrono::milliseconds kStaleRequestTime{250};

// The limits of the HTTP front; tests pass smaller ones.
struct ServeLimits {
  std::size_t max_connections = kMaxConnections;
  std::size_t max_per_address = kMaxConnectionsPerAddress;
  std::chrono::milliseconds header_time = kHeaderTime;
  std::chrono::milliseconds idle_time = kIdleTime;
  std::uint64_t min_bytes_per_second = kMinBytesPerSecond;
  std::chrono::milliseconds stale_request_time = kStaleRequestTime;
};

class Listener {
 public:
  // Resolves `bind` (an address or a host name; IPv6 literals with or without
  // brackets) and listens on the first of its addresses that can be bound.
  // Throws base::Error "Server auf {address}: {reason}".
  static Listener open(const std::string& bind, std::uint16_t port);

  // The bound port: the kernel's choice when 0 was asked for.
  std::uint16_t port() const { return port_; }
  // "{bind}:{port}" with the bound port (IPv6 literals in brackets).
  const std::string& address_text() const { return address_text_; }
  int fd() const { return socket_.get(); }

  // Wakes a waiting accept, which then fails (for tests and shutdown).
  void stop();

 private:
  base::UniqueFd socket_;
  std::uint16_t port_ = 0;
  std::string address_text_;
};

// "{bind}:{port}", the IPv6 literal in brackets.
std::string format_address(const std::string& bind, std::uint16_t port);

// The client a connection from `peer` counts for under the caps: an IPv4
// address (also when mapped into IPv6) by its 4 bytes, an IPv6 address by its
// first kIpv6PrefixBytes; empty for other families.
std::string client_key(const sockaddr_storage& peer);

// Serves connections until accepting fails for good; returns that failure
// ("Anfragen lassen sich nicht mehr annehmen: …").
base::Error accept_connections(const SharedState& state, Listener& listener,
                               const ServeLimits& limits = ServeLimits{});

}  // namespace tessarine::server
