#include "server/http_server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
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

// Polls `ready` until `end`: above 0 when the socket is ready, 0 when the time
// ran out, below 0 on a failure other than an interruption.
int poll_until(pollfd& ready, Clock::time_point end) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return 0;
    const int found =
        ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (found >= 0 || errno != EINTR) return found;
  }
}

// The time `bytes` may take at the lowest rate allowed, after the grace.
Clock::duration transfer_time(const ServeLimits& limits, std::uint64_t bytes) {
  const auto rate = std::max<std::uint64_t>(limits.min_bytes_per_second, 1);
  return limits.header_time +
         std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

// Open connections in all and per client key (client_key), and what each is
// doing. Shared by the accept loop and the connection threads, which may
// outlive it.
//
// A place is in one of four phases: waiting for a request's first byte
// (a fresh connection, or one kept alive between requests), reading its line
// and headers, reading its body, or answering. A newcomer past a cap may take
// the place of another connection, whose socket is then shut down (a copy of
// its descriptor is kept for this, so the number is never one that a later
// connection has been given), which ends its thread at its next wait:
//   - At the cap per key, the newcomer takes the place of its own key's
//     connection that has waited longest for a request: one page in a
//     browser, holding connections that it opened and never used, cannot
//     lock out the rest of its device (or of the household behind one NAT
//     address).
//   - When all places are taken, it takes a place from the key that holds
//     the most, and only when that one holds at least two more than the
//     newcomer's key, so that clients spread over many keys cannot take each
//     other's places in turns: there the connection that has waited longest
//     for a request (closing an idle persistent connection is always allowed,
//     and browsers retry on a fresh one), else the one that has been reading
//     a request the longest without progress: its headers unfinished after
//     ServeLimits::stale_request_time (browsers send them in one piece), or
//     its body behind ServeLimits::min_bytes_per_second after that time. A
//     request whose headers are in and whose body keeps up is never taken.
// A connection that is answering is never displaced, and one displaced while
// its request was still arriving never answers it: a request either runs
// and is answered, or does not run at all. A place is displaced only once,
// and displaced places whose threads have not yet ended are never more than
// the cap: threads stay below twice the cap.
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  enum class Phase { Waiting, Headers, Body, Answering };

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

    // Waits for a request's first byte (or the client's close).
    void waiting() { owner_->enter(id_, Phase::Waiting); }
    // The first byte of a request has come.
    void reading_headers() { owner_->enter(id_, Phase::Headers); }
    // The headers are in; the body follows.
    void reading_body() { owner_->enter(id_, Phase::Body); }
    // `bytes` more of the body have been read.
    void body_read(std::uint64_t bytes) { owner_->add_body_bytes(id_, bytes); }
    // The whole request is in; false when the place was taken meanwhile, and
    // then the request must not be answered.
    [[nodiscard]] bool answering() { return owner_->enter(id_, Phase::Answering); }

   private:
    std::shared_ptr<ConnectionSlots> owner_;
    std::uint64_t id_;
  };

  explicit ConnectionSlots(const ServeLimits& limits)
      : max_total_(limits.max_connections),
        max_per_key_(limits.max_per_address),
        stale_after_(limits.stale_request_time),
        min_bytes_per_second_(limits.min_bytes_per_second) {}

  // A place for the connection on `socket` from `key`, or none when no place
  // is free or can be taken (see above).
  std::optional<Slot> take(const std::string& key, int socket) {
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    const auto mine_at = per_key_.find(key);
    const std::size_t mine = mine_at == per_key_.end() ? 0 : mine_at->second;
    if (mine >= max_per_key_) {
      if (!displace(settled([&] { return longest_waiting_of(key); }, now))) return std::nullopt;
    } else if (open() >= max_total_ &&
               !displace(settled([&] { return chosen_for_newcomer(mine, now); }, now))) {
      return std::nullopt;
    }
    ++per_key_[key];
    const std::uint64_t id = next_id_++;
    places_.emplace(id, Place{key, base::UniqueFd(::fcntl(socket, F_DUPFD_CLOEXEC, 0)),
                              Phase::Waiting, now, 0, false});
    return Slot(shared_from_this(), id);
  }

 private:
  struct Place {
    std::string key;
    base::UniqueFd socket;  // a copy of the connection's descriptor, or -1
    Phase phase = Phase::Waiting;
    Clock::time_point since;      // when the phase began
    std::uint64_t body_bytes = 0;  // read in the phase Body
    bool displaced = false;
  };
  using Places = std::unordered_map<std::uint64_t, Place>;

  std::size_t open() const { return places_.size() - displaced_; }

  bool may_be_displaced(const Place& place) const {
    return !place.displaced && place.socket.get() >= 0;
  }

  // True when bytes of the connection's next request have come that its
  // thread has not yet seen.
  static bool has_unread_bytes(const Place& place) {
    int unread = 0;
    return ::ioctl(place.socket.get(), FIONREAD, &unread) == 0 && unread > 0;
  }

  // What `choose()` picks, once it picks no waiting place whose request has
  // begun to arrive: such places count as reading their headers from `now`.
  // Called under the lock.
  template <class Choose>
  Place* settled(Choose choose, Clock::time_point now) {
    while (Place* place = choose()) {
      if (place->phase != Phase::Waiting || !has_unread_bytes(*place)) return place;
      place->phase = Phase::Headers;
      place->since = now;
    }
    return nullptr;
  }

  // The waiting place of `key` that has waited longest; none when it has no
  // waiting place. Called under the lock.
  Place* longest_waiting_of(const std::string& key) {
    Place* chosen = nullptr;
    for (auto& [id, place] : places_) {
      if (!may_be_displaced(place) || place.phase != Phase::Waiting || place.key != key) continue;
      if (chosen == nullptr || place.since < chosen->since) chosen = &place;
    }
    return chosen;
  }

  // True when a request has been reading too long without progress.
  bool stale(const Place& place, Clock::time_point now) const {
    if (now - place.since < stale_after_) return false;
    if (place.phase == Phase::Headers) return true;
    if (place.phase != Phase::Body) return false;
    const auto late_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - place.since - stale_after_);
    const auto ms = static_cast<std::uint64_t>(late_ms.count());
    const std::uint64_t rate = min_bytes_per_second_;
    return place.body_bytes < ms / 1000 * rate + ms % 1000 * rate / 1000;
  }

  // The place a newcomer whose key holds `newcomer_places` may take when all
  // are taken (see above); none when no place may be taken. Called under the
  // lock.
  Place* chosen_for_newcomer(std::size_t newcomer_places, Clock::time_point now) {
    Place* chosen = nullptr;
    std::size_t chosen_places = 0;
    auto better = [&](const Place& place, std::size_t places) {
      if (chosen == nullptr) return true;
      if (places != chosen_places) return places > chosen_places;
      const bool waits = place.phase == Phase::Waiting;
      if (waits != (chosen->phase == Phase::Waiting)) return waits;
      return place.since < chosen->since;
    };
    for (auto& [id, place] : places_) {
      if (!may_be_displaced(place)) continue;
      if (place.phase != Phase::Waiting && !stale(place, now)) continue;
      const std::size_t places = per_key_.at(place.key);
      if (places < newcomer_places + 2 || !better(place, places)) continue;
      chosen = &place;
      chosen_places = places;
    }
    return chosen;
  }

  // Shuts the place's connection down; false for none, or when as many
  // displaced places as the cap still have their threads.
  bool displace(Place* place) {
    if (place == nullptr || displaced_ >= max_total_) return false;
    ::shutdown(place->socket.get(), SHUT_RDWR);
    place->displaced = true;
    ++displaced_;
    forget_key(place->key);
    return true;
  }

  void forget_key(const std::string& key) {
    const auto count = per_key_.find(key);
    if (--count->second == 0) per_key_.erase(count);
  }

  bool enter(std::uint64_t id, Phase phase) {
    const std::lock_guard lock(mutex_);
    Place& place = places_.at(id);
    if (place.displaced) return false;
    place.phase = phase;
    place.since = Clock::now();
    place.body_bytes = 0;
    return true;
  }

  void add_body_bytes(std::uint64_t id, std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    places_.at(id).body_bytes += bytes;
  }

  void release(std::uint64_t id) {
    base::UniqueFd copy;  // closed after the lock is released
    const std::lock_guard lock(mutex_);
    const auto place = places_.find(id);
    if (place->second.displaced) {
      --displaced_;
    } else {
      forget_key(place->second.key);
    }
    copy = std::move(place->second.socket);
    places_.erase(place);
  }

  std::mutex mutex_;
  Places places_;
  std::unordered_map<std::string, std::size_t> per_key_;  // places not displaced
  std::uint64_t next_id_ = 0;
  std::size_t displaced_ = 0;  // displaced places whose threads have not ended
  std::size_t max_total_;
  std::size_t max_per_key_;
  Clock::duration stale_after_;
  std::uint64_t min_bytes_per_second_;
};

using Slot = ConnectionSlots::Slot;

// Writes `reply` to the request within its time: the whole reply within the
// grace and the lowest rate, and the peer taking it at no less than that rate
// after the grace. The write's error, if any.
boost::system::error_code write_reply(SocketStream& stream, const HttpRequest& request,
                                      const HttpReply& reply, AfterReply after,
                                      const ServeLimits& limits) {
  http::response<http::span_body<const char>> response(static_cast<http::status>(reply.status),
                                                       request.version());
  for (const Header& header : reply.headers) response.set(header.name, header.value);
  const std::string_view body = reply.body_bytes();
  response.body() = boost::beast::span<const char>(body.data(), body.size());
  response.keep_alive(after == AfterReply::KeepOpen);
  response.prepare_payload();
  // A 204 carries no length either: the status says there is no body.
  if (response.result() == http::status::no_content) response.erase(http::field::content_length);
  stream.set_deadline(Clock::now() + transfer_time(limits, body.size()));
  stream.set_write_floor(limits.min_bytes_per_second, limits.header_time);
  boost::system::error_code ec;
  http::write(stream, response, ec);
  stream.set_write_floor(0, {});
  return ec;
}

// True once the peer of `socket` has closed or reset the connection. The
// request has been read whole, so what may wait unread is only a further
// request, which leaves the connection open.
bool peer_gone(int socket) {
  pollfd ready{socket, POLLRDHUP, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// How a request was answered: the error of writing the reply, if any, and
// what becomes of the connection (kept open only when both the client and
// the reply allow it).
struct Answered {
  boost::system::error_code error;
  AfterReply after = AfterReply::Close;
};

// Answers one request.
Answered handle_request(const SharedState& state, const HttpRequest& request,
                        SocketStream& stream, const ServeLimits& limits) {
  const int socket = stream.native_handle();
  const RequestView view{plain(request.method_string()), plain(request.target()),
                         optional_field(request, http::field::origin),
                         optional_field(request, http::field::host), request.body().kept,
                         [socket] { return peer_gone(socket); }};
  const HttpReply reply = encode_reply(answer_request(state, view), accept_encoding_of(request));
  const AfterReply after = request.keep_alive() ? reply.after : AfterReply::Close;
  return {write_reply(stream, request, reply, after, limits), after};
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

// True when the headers leave the body's end unclear: two Host fields leave
// open which one names the server, and a Transfer-Encoding whose final coding
// is not chunked gives no end to the body (RFC 9112, 6.3), so the parser would
// take the body for a next request.
bool ambiguous_headers(const RequestParser& parser) {
  const HttpRequest& request = parser.get();
  if (request.count(http::field::host) > 1) return true;
  return request.count(http::field::transfer_encoding) > 0 && !parser.chunked();
}

// Reads the next request into `parser` within the limits (http_server.h),
// telling `slot` how far it has come.
ReadResult read_request(SocketStream& stream, boost::beast::flat_buffer& buffer,
                        RequestParser& parser, const ServeLimits& limits, Slot& slot) {
  boost::system::error_code ec;
  try {
    stream.set_deadline(Clock::now() + limits.header_time);
    http::read_header(stream, buffer, parser, ec);
    if (ec) return refused(ec, parser);
    if (ambiguous_headers(parser)) return {false, 400};
    if (parser.is_done()) return {true, 0};
    if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed(http::status::continue_, parser.get().version());
      http::write(stream, proceed, ec);
      if (ec) return {};
    }
    slot.reading_body();
    const Clock::time_point body_start = Clock::now();
    std::uint64_t received = 0;
    while (!parser.is_done()) {
      stream.set_deadline(body_start + transfer_time(limits, received));
      const std::size_t read = http::read_some(stream, buffer, parser, ec);
      received += read;
      slot.body_read(read);
      if (ec) return refused(ec, parser);
    }
  } catch (const std::length_error&) {
    // A field longer than Beast's header fields can hold (in the trailer).
    return {false, 431};
  }
  return {true, 0};
}

// Reads and drops what the client still sends after a last reply, up to its
// end, kDrainBytes or the header time, whichever comes first: a close with
// unread bytes would reset the connection, and the client might lose the
// reply before reading it. The place waits meanwhile: a newcomer may take it.
constexpr std::uint64_t kDrainBytes = kBodyLimitBytes;

void close_after_reply(SocketStream& stream, const ServeLimits& limits, Slot& slot) {
  stream.shutdown_send();
  slot.waiting();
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
void send_refusal(SocketStream& stream, unsigned status, const ServeLimits& limits, Slot& slot) {
  http::response<http::string_body> response(static_cast<http::status>(status), 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(http::obsolete_reason(response.result())) + "\n";
  response.keep_alive(false);
  response.prepare_payload();
  stream.set_deadline(Clock::now() + limits.header_time);
  boost::system::error_code ec;
  http::write(stream, response, ec);
  if (ec) return;
  close_after_reply(stream, limits, slot);
}

void serve_requests(const SharedState& state, SocketStream& stream, const ServeLimits& limits,
                    Slot& slot) {
  boost::beast::flat_buffer buffer(kReadBufferBytes);
  while (true) {
    // The next request's first byte, unless it came with the last one.
    if (buffer.size() == 0 && !stream.wait_readable(limits.idle_time)) return;
    slot.reading_headers();
    RequestParser parser;
    parser.header_limit(kHeaderLimitBytes);
    // CappedBody keeps the first MiB and drops the rest. (Beast 1.74 compares
    // a Content-Length with a disabled limit wrongly: boost::none refuses
    // every such body, so the limit is set to the largest value instead.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    const ReadResult read = read_request(stream, buffer, parser, limits, slot);
    if (!read.complete) {
      if (read.refusal != 0) send_refusal(stream, read.refusal, limits, slot);
      return;
    }
    // A displaced connection's client has been cut off: it retries on a
    // fresh connection, so this request must not run as well.
    if (!slot.answering()) return;
    const HttpRequest request = parser.release();
    const Answered answered = handle_request(state, request, stream, limits);
    if (answered.error) {
      report_failed_request(answered.error.message());
      return;
    }
    if (!request.keep_alive()) {
      stream.shutdown_send();
      return;
    }
    if (answered.after == AfterReply::Close) {
      close_after_reply(stream, limits, slot);
      return;
    }
    slot.waiting();
  }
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
  return poll_until(ready, Clock::now() + limit) != 0;  // a failure: the next call reports it
}

bool SocketStream::wait_readable_once() {
  pollfd ready{socket_.get(), POLLIN, 0};
  const Clock::time_point now = Clock::now();
  const Clock::time_point end = deadline_ - now < stall_limit_ ? deadline_ : now + stall_limit_;
  // A failure: the next call reports it.
  return poll_until(ready, end) != 0;
}

void SocketStream::set_write_floor(std::uint64_t bytes_per_second, Clock::duration grace) {
  floor_ = WriteFloor{bytes_per_second, Clock::now(), grace, unsent_bytes().value_or(0), 0};
}

std::optional<std::uint64_t> SocketStream::unsent_bytes() const {
  int unsent = 0;
  if (::ioctl(socket_.get(), SIOCOUTQ, &unsent) != 0 || unsent < 0) return std::nullopt;
  return static_cast<std::uint64_t>(unsent);
}

bool SocketStream::behind_floor(Clock::time_point now, std::optional<std::uint64_t> unsent) const {
  if (floor_.bytes_per_second == 0 || !unsent) return false;
  const auto late_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - floor_.start - floor_.grace);
  if (late_ms.count() <= 0) return false;
  const auto ms = static_cast<std::uint64_t>(late_ms.count());
  const std::uint64_t rate = floor_.bytes_per_second;
  const std::uint64_t due = ms / 1000 * rate + ms % 1000 * rate / 1000;
  const std::uint64_t owed = floor_.owed_at_start + floor_.written;
  const std::uint64_t taken = owed > *unsent ? owed - *unsent : 0;
  return taken < due;
}

bool SocketStream::wait_writable() {
  pollfd ready{socket_.get(), POLLOUT, 0};
  // The unsent count is looked at a few times per stall limit, so a reader
  // that takes bytes at all is seen to move well before the limit.
  const Clock::duration look =
      std::max<Clock::duration>(stall_limit_ / 4, std::chrono::milliseconds(1));
  Clock::time_point last_progress = Clock::now();
  std::optional<std::uint64_t> unsent = unsent_bytes();
  // Under a floor, the floor alone judges the peer: its receive window opens
  // (and the unsent count falls) in steps of a segment or more, 64 KiB on
  // loopback, which a reader just above the floor takes longer than the
  // stall limit to read.
  const bool floor_judges = floor_.bytes_per_second > 0 && unsent.has_value();
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline_ || behind_floor(now, unsent)) return false;
    Clock::time_point end = std::min(deadline_, now + look);
    if (!floor_judges) {
      const Clock::time_point stall_end = last_progress + stall_limit_;
      if (now >= stall_end) return false;
      end = std::min(end, stall_end);
    }
    if (poll_until(ready, end) != 0) return true;  // ready, or a failure the next call reports
    const std::optional<std::uint64_t> left = unsent_bytes();
    if (left && unsent && *left < *unsent) last_progress = Clock::now();
    unsent = left;
  }
}

void SocketStream::shutdown_send() { ::shutdown(socket_.get(), SHUT_WR); }

std::string client_key(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& address = reinterpret_cast<const sockaddr_in&>(peer).sin_addr;
    return {reinterpret_cast<const char*>(&address), sizeof address};
  }
  if (peer.ss_family == AF_INET6) {
    const auto& address = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    const auto* bytes = reinterpret_cast<const char*>(&address);
    if (IN6_IS_ADDR_V4MAPPED(&address)) return {bytes + 12, 4};
    return {bytes, kIpv6PrefixBytes};
  }
  return {};
}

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
    std::optional<ConnectionSlots::Slot> slot = slots->take(client_key(peer), connection.get());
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
