// The HTTP front of tessarine-server: the listener, the accept loop and one
// thread per connection.
//
// Each accepted connection is served on a detached thread of its own that
// holds its own share of the state: it reads one request after another
// (HTTP/1.1 keep-alive, pipelining allowed), answers each through the router
// (router.h) and ends when the client closes, does not keep the connection
// alive, sends something that is not HTTP, or stays silent for
// kConnectionTimeout. A reply that cannot be written ends the connection with
// the line "Anfrage fehlgeschlagen: …" / "Request failed: …" on standard
// error; an internal error ends only that connection. The request line and
// headers may take kHeaderLimitBytes; bodies are kept up to 1 MiB (http_io.h).
//
// The accept loop retries passing failures (a full descriptor table, an
// aborted connection, an interrupted call, a network error of the new
// connection) after a short pause and returns any other failure; a thread
// that cannot be started closes its connection and the loop goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "server/app_state.h"

namespace tessarine::server {

inline constexpr std::chrono::seconds kConnectionTimeout{60};
inline constexpr std::uint32_t kHeaderLimitBytes = 64 * 1024;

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

// Serves connections until accepting fails for good; returns that failure
// ("Anfragen lassen sich nicht mehr annehmen: …").
base::Error accept_connections(const SharedState& state, Listener& listener);

// The body of a connection's thread: serves its requests one after another
// to the connection's end (see above). Never throws.
void request_thread(const SharedState& state, base::UniqueFd socket) noexcept;

}  // namespace tessarine::server
