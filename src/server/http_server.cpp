#include "server/http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/messages.h"
#include "server/compression.h"
#include "server/http/http_io.h"
#include "server/router.h"

namespace tessarine::server {

namespace http = boost::beast::http;
using RequestParser = http::request_parser<CappedBody>;

namespace {

constexpr std::chrono::milliseconds kAcceptRetryPause{50};

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Failures of accept that concern one connection or a passing shortage,
// not the listener: accept(2) asks to retry these.
bool is_passing_accept_failure(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string_view plain(boost::beast::string_view text) { return {text.data(), text.size()}; }

std::optional<std::string_view> optional_field(const HttpRequest& request, http::field name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return plain(it->value());
}

void report_failed_request(const std::string& reason) {
  const std::string line = base::tr("Anfrage fehlgeschlagen: {}\n", "Request failed: {}\n", reason);
  base::write_all(STDERR_FILENO, line.data(), line.size());
}

using Clock = SocketStream::Clock;

// The time `bytes` may take at the lowest rate allowed, after the grace.
Clock::duration transfer_time(const ServeLimits& limits, std::uint64_t bytes) {
  const auto rate = std::max<std::uint64_t>(limits.min_bytes_per_second, 1);
  return limits.header_time +
         std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

// Writes `reply` to the request within its time; the write's error, if any.
boost::system::error_code write_reply(SocketStream& stream, const HttpRequest& request,
                                      const HttpReply& reply, const ServeLimits& limits) {
  http::response<http::span_body<const char>> response(static_cast<http::status>(reply.status),
                                                       request.version());
  for (const Header& header : reply.headers) response.set(header.name, header.value);
  const std::string_view body = reply.body_bytes();
  response.body() = boost::beast::span<const char>(body.data(), body.size());
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  // A 204 carries no length either: the status says there is no body.
  if (response.result() == http::status::no_content) response.erase(http::field::content_length);
  stream.set_deadline(Clock::now() + transfer_time(limits, body.size()));
  boost::system::error_code ec;
  http::write(stream, response, ec);
  return ec;
}

// True once the peer of `socket` has closed or reset the connection. The
// request has been read whole, so what may wait unread is only a further
// request, which leaves the connection open.
bool peer_gone(int socket) {
  pollfd ready{socket, POLLRDHUP, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Answers one request; the error of writing the reply, if any.
boost::system::error_code handle_request(const SharedState& state, const HttpRequest& request,
                                         SocketStream& stream, const ServeLimits& limits) {
  const int socket = stream.native_handle();
  const RequestView view{plain(request.method_string()), plain(request.target()),
                         optional_field(request, http::field::origin),
                         optional_field(request, http::field::host), request.body().kept,
                         [socket] { return peer_gone(socket); }};
  return write_reply(stream, request,
                     encode_reply(answer_request(state, view), accept_encoding_of(request)),
                     limits);
}

// How reading one request ended: complete, or refused with a status, or over
// without anything to answer (the client closed, went silent or ran out of
// time, or the socket failed).
struct ReadResult {
  bool complete = false;
  unsigned refusal = 0;  // the status of the refusal; 0: none to send
};

// The status that tells a client why the parser refused its request.
ReadResult refused(const boost::system::error_code& ec, const RequestParser& parser) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) return {};
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return {};
    case http::error::header_limit:
    case http::error::buffer_overflow:
    case http::error::body_limit:
      // The parser sets the target once the request line is whole.
      if (parser.is_header_done()) return {false, 413};
      return {false, parser.get().target().empty() ? 414u : 431u};
    default:
      return {false, 400};
  }
}

// Reads the next request into `parser` within the limits (http_server.h).
ReadResult read_request(SocketStream& stream, boost::beast::flat_buffer& buffer,
                        RequestParser& parser, const ServeLimits& limits) {
  boost::system::error_code ec;
  try {
    stream.set_deadline(Clock::now() + limits.header_time);
    http::read_header(stream, buffer, parser, ec);
    if (ec) return refused(ec, parser);
    // Two Host fields leave open which one names the server.
    if (parser.get().count(http::field::host) > 1) return {false, 400};
    if (!parser.is_done() &&
        boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed(http::status::continue_, parser.get().version());
      http::write(stream, proceed, ec);
      if (ec) return {};
    }
    const Clock::time_point body_start = Clock::now();
    std::uint64_t received = 0;
    while (!parser.is_done()) {
      stream.set_deadline(body_start + transfer_time(limits, received));
      received += http::read_some(stream, buffer, parser, ec);
      if (ec) return refused(ec, parser);
    }
  } catch (const std::length_error&) {
    // A field longer than Beast's header fields can hold (in the trailer).
    return {false, 431};
  }
  return {true, 0};
}

// Reads and drops what the client still sends after a refusal, up to its
// end, kDrainBytes or the header time, whichever comes first: a close with
// unread bytes would reset the connection, and the client might lose the
// refusal before reading it.
constexpr std::uint64_t kDrainBytes = kBodyLimitBytes;

void drain(SocketStream& stream, const ServeLimits& limits) {
  stream.set_deadline(Clock::now() + limits.header_time);
  std::array<char, std::size_t{16} * 1024> scrap{};
  std::uint64_t drained = 0;
  boost::system::error_code ec;
  while (!ec && drained < kDrainBytes) {
    drained += stream.read_some(boost::asio::buffer(scrap), ec);
  }
}

// The reply to a refused request: its status and reason phrase as plain text;
// the connection closes after it.
void send_refusal(SocketStream& stream, unsigned status, const ServeLimits& limits) {
  http::response<http::string_body> response(static_cast<http::status>(status), 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(http::obsolete_reason(response.result())) + "\n";
  response.keep_alive(false);
  response.prepare_payload();
  stream.set_deadline(Clock::now() + limits.header_time);
  boost::system::error_code ec;
  http::write(stream, response, ec);
  if (ec) return;
  stream.shutdown_send();
  drain(stream, limits);
}

// Open connections in all and per client address (the raw address bytes; an
// IPv4 address mapped into IPv6 counts as itself). Shared by the accept loop
// and the connection threads, which may outlive it.
//
// When all places are taken, a new connection may take the place of one
// that has been reading a single request for ServeLimits::stale_request_time:
// browsers send a request in one piece, so only a trickling client takes that
// long. The place is taken from the address that holds the most places, and
// only when that one holds at least two more than the newcomer's, so that
// trickling clients spread over many addresses cannot lock the others out,
// nor take each other's places in turns and so keep every place young. That
// connection's socket is shut down (a copy of its descriptor is kept for
// this, so the number is never one that a later connection has been given),
// which ends its thread at its next wait. Connections between requests are
// never displaced, and a place is displaced only once: threads stay below
// twice the cap.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  // One connection's place; given back when destroyed. Move-only.
  class Slot {
   public:
    Slot(std::shared_ptr<ConnectionSlots> owner, std::uint64_t id)
        : owner_(std::move(owner)), id_(id) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
      if (owner_) owner_->release(id_);
    }

    // The first byte of a request has come; it may be displaced from now on.
    void reading_request() { owner_->mark(id_, Clock::now()); }
    // The whole request is in (or the connection waits for the next one).
    void request_read() { owner_->mark(id_, std::nullopt); }

   private:
    std::shared_ptr<ConnectionSlots> owner_;
    std::uint64_t id_;
  };

  explicit ConnectionSlots(const ServeLimits& limits)
      : max_total_(limits.max_connections),
        max_per_address_(limits.max_per_address),
        stale_after_(limits.stale_request_time) {}

  // A place for the connection on `socket` from `address`; none past the cap
  // per address, nor past the cap in all unless a stale reader gives way.
  std::optional<Slot> take(const std::string& address, int socket) {
    const std::lock_guard lock(mutex_);
    std::size_t& mine = per_address_[address];
    if (mine >= max_per_address_ || (open() >= max_total_ && !displace_stalest(mine))) {
      if (mine == 0) per_address_.erase(address);
      return std::nullopt;
    }
    ++mine;
    const std::uint64_t id = next_id_++;
    places_.emplace(id, Place{address, base::UniqueFd(::fcntl(socket, F_DUPFD_CLOEXEC, 0)), std::nullopt, false});
    return Slot(shared_from_this(), id);
  }

 private:
  struct Place {
    std::string address;
    base::UniqueFd socket;  // a copy of the connection's descriptor, or -1
    std::optional<Clock::time_point> reading_since;
    bool displaced = false;
  };

  std::size_t open() const { return places_.size() - displaced_; }

  // Shuts down a stale reader for a newcomer whose address holds
  // `newcomer_places`: from the address with the most places, if it holds at
  // least two more, the one that has read its request the longest. Called
  // under the lock.
  bool displace_stalest(std::size_t newcomer_places) {
    if (displaced_ >= max_total_) return false;
    const Clock::time_point stale_before = Clock::now() - stale_after_;
    Place* chosen = nullptr;
    std::size_t chosen_places = newcomer_places + 2;
    for (auto& [id, place] : places_) {
      if (place.displaced || !place.reading_since || place.socket.get() < 0) continue;
      if (*place.reading_since > stale_before) continue;
      const std::size_t places = per_address_.at(place.address);
      if (places < chosen_places ||
          (places == chosen_places && chosen != nullptr &&
           *place.reading_since >= *chosen->reading_since)) {
        continue;
      }
      chosen = &place;
      chosen_places = places;
    }
    if (chosen == nullptr) return false;
    ::shutdown(chosen->socket.get(), SHUT_RDWR);
    chosen->displaced = true;
    ++displaced_;
    return true;
  }

  void mark(std::uint64_t id, std::optional<Clock::time_point> reading_since) {
    const std::lock_guard lock(mutex_);
    places_.at(id).reading_since = reading_since;
  }

  void release(std::uint64_t id) {
    base::UniqueFd copy;  // closed after the lock is released
    const std::lock_guard lock(mutex_);
    const auto place = places_.find(id);
    if (place->second.displaced) --displaced_;
    const auto count = per_address_.find(place->second.address);
    if (--count->second == 0) per_address_.erase(count);
    copy = std::move(place->second.socket);
    places_.erase(place);
  }

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Place> places_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::uint64_t next_id_ = 0;
  std::size_t displaced_ = 0;  // displaced places whose threads have not ended
  std::size_t max_total_;
  std::size_t max_per_address_;
  Clock::duration stale_after_;
};

void serve_requests(const SharedState& state, SocketStream& stream, const ServeLimits& limits,
                    ConnectionSlots::Slot& slot) {
  boost::beast::flat_buffer buffer(kReadBufferBytes);
  while (true) {
    // The next request's first byte, unless it came with the last one.
    if (buffer.size() == 0 && !stream.wait_readable(limits.idle_time)) return;
    slot.reading_request();
    RequestParser parser;
    parser.header_limit(kHeaderLimitBytes);
    // CappedBody keeps the first MiB and drops the rest. (Beast 1.74 compares
    // a Content-Length with a disabled limit wrongly: boost::none refuses
    // every such body, so the limit is set to the largest value instead.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    const ReadResult read = read_request(stream, buffer, parser, limits);
    if (!read.complete) {
      if (read.refusal != 0) send_refusal(stream, read.refusal, limits);
      return;
    }
    slot.request_read();
    const HttpRequest request = parser.release();
    if (const boost::system::error_code write_ec = handle_request(state, request, stream, limits)) {
      report_failed_request(write_ec.message());
      return;
    }
    if (!request.keep_alive()) {
      stream.shutdown_send();
      return;
    }
  }
}

std::string address_key(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    return {reinterpret_cast<const char*>(&address), sizeof address};
  }
  if (peer.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    const auto* bytes = reinterpret_cast<const char*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&address)) return {bytes + 12, 4};
    return {bytes, sizeof address};
  }
  return {};
}

// Past the caps: 503 without reading anything, written only if the socket
// takes it at once, and the connection closes.
void refuse_busy(int socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n";
  [[maybe_unused]] const ssize_t sent =
      ::send(socket, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(socket, SHUT_WR);
}

// The body of a connection's thread: serves its requests one after another
// to the connection's end (see the header). Never throws.
void request_thread(const SharedState& state, base::UniqueFd socket, const ServeLimits& limits,
                    ConnectionSlots::Slot& slot) noexcept {
  try {
    SocketStream stream(std::move(socket), limits.header_time);
    serve_requests(state, stream, limits, slot);
  } catch (const std::exception& error) {
    // A broken invariant or exhausted memory ends this connection only.
    report_failed_request(error.what());
  } catch (...) {
    report_failed_request("unknown failure");
  }
}

}  // namespace

SocketStream::SocketStream(base::UniqueFd socket, std::chrono::milliseconds stall_limit)
    : socket_(std::move(socket)), stall_limit_(stall_limit) {
  // Replies are written whole; waiting for more to send only adds latency.
  const int on = 1;
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool SocketStream::wait_readable(std::chrono::milliseconds limit) {
  pollfd ready{socket_.get(), POLLIN, 0};
  const Clock::time_point end = Clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    const int found = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (found > 0) return true;
    if (found == 0 || errno != EINTR) return found != 0;
  }
}

bool SocketStream::wait_for(short events) {
  pollfd ready{socket_.get(), events, 0};
  const Clock::time_point now = Clock::now();
  const Clock::time_point end = deadline_ - now < stall_limit_ ? deadline_ : now + stall_limit_;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    const int found =
        ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (found > 0) return true;
    if (found < 0 && errno != EINTR) return true;  // the next call reports the failure
  }
}

void SocketStream::shutdown_send() { ::shutdown(socket_.get(), SHUT_WR); }

std::string format_address(const std::string& bind, std::uint16_t port) {
  if (bind.find(':') != std::string::npos && !bind.starts_with('[')) {
    return fmt::format("[{}]:{}", bind, port);
  }
  return fmt::format("{}:{}", bind, port);
}

Listener Listener::open(const std::string& bind, std::uint16_t port) {
  const std::string shown_address = format_address(bind, port);
  auto fail = [&](const std::string& reason) {
    return base::Error(base::tr("Server auf {}: {}", "server on {}: {}", shown_address, reason));
  };
  std::string host = bind;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int resolved = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0) {
    throw fail(resolved == EAI_SYSTEM ? system_text(errno) : ::gai_strerror(resolved));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  int last_error = EADDRNOTAVAIL;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    base::UniqueFd socket(
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (socket.get() < 0) {
      last_error = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(socket.get(), address->ai_addr, address->ai_addrlen) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0) {
      last_error = errno;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
      last_error = errno;
      continue;
    }
    Listener listener;
    listener.port_ =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    listener.address_text_ = format_address(bind, listener.port_);
    listener.socket_ = std::move(socket);
    return listener;
  }
  throw fail(system_text(last_error));
}

void Listener::stop() { ::shutdown(socket_.get(), SHUT_RDWR); }

base::Error accept_connections(const SharedState& state, Listener& listener,
                               const ServeLimits& limits) {
  const auto slots = std::make_shared<ConnectionSlots>(limits);
  while (true) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    base::UniqueFd connection(
        ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
    if (connection.get() < 0) {
      const int error = errno;
      if (!is_passing_accept_failure(error)) {
        base::Error failure(system_text(error));
        failure.add_context(base::tr("Anfragen lassen sich nicht mehr annehmen",
                                     "cannot accept requests any more"));
        return failure;
      }
      if (error != EINTR) std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    std::optional<ConnectionSlots::Slot> slot = slots->take(address_key(peer), connection.get());
    if (!slot) {
      refuse_busy(connection.get());
      continue;
    }
    try {
      // The slot is given back when the thread's function object goes.
      std::thread([state, limits, socket = std::move(connection),
                   slot = std::move(*slot)]() mutable {
        request_thread(state, std::move(socket), limits, slot);
      }).detach();
    } catch (const std::system_error& error) {
      // The connection is closed with the thread's arguments; the server goes on.
      report_failed_request(error.code().message());
    }
  }
}


}  // namespace tessarine::server
