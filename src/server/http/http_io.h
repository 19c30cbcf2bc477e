// Folder server/http: what a request and a reply are made of, with no shared
// state: reading requests from a socket, the query and the strict JSON reader
// with the request records, the allowed Host names, gzip, and the embedded
// page. It includes from no other server folder; the router and the listener
// that use it are at the front (src/server).
//
// The pieces Boost.Beast needs to read requests from and write replies to one
// accepted connection, synchronously, on the connection's own thread.
//
// `SocketStream` is a Beast SyncReadStream and SyncWriteStream over a socket
// descriptor that it owns. Reads and writes wait for the socket with poll(2),
// never past the stream's deadline. A read waits at most its stall limit at a
// time. A write is judged by what the peer has taken (the bytes written less
// the socket's unacknowledged ones, SIOCOUTQ), not by how long the socket
// stays unwritable: Linux reports a socket writable only once a large part
// of its send buffer (megabytes, autotuned) has drained, which takes a slow
// but honest reader far longer than the stall limit. Under a write floor,
// what the peer has taken must keep up with the floor's rate after its
// grace; without one, a write fails once the peer has taken nothing for the
// stall limit. So a client that sends or reads slowly holds its thread only
// for a bounded time, however it spaces its bytes. Both report running out
// of time as boost::asio::error::timed_out; the peer's close is
// boost::asio::error::eof. Writes never raise SIGPIPE.
//
// `CappedBody` is a Beast body type for requests that keeps the first
// kBodyLimitBytes of a body and drops the rest as it is read, so a request's
// memory stays bounded and the connection stays usable; a body that goes on
// beyond kDiscardLimitBytes ends the connection (buffer_overflow).
//
// Not thread-safe: one stream per connection thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace tessarine::server {

// Bodies are kept up to this many bytes; a longer JSON body then normally
// fails to parse.
inline constexpr std::size_t kBodyLimitBytes = 1'048'576;
inline constexpr std::uint64_t kDiscardLimitBytes = 64ull << 20;

class SocketStream {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the connected socket. No deadline at first; each single wait for
  // the socket lasts at most `stall_limit`.
  SocketStream(base::UniqueFd socket, std::chrono::milliseconds stall_limit);

  int native_handle() const { return socket_.get(); }

  // Reads and writes fail with timed_out once `at` has passed.
  void set_deadline(Clock::time_point at) { deadline_ = at; }

  // From now on, the bytes written (and those still unsent now) must reach
  // the peer at `bytes_per_second` on average once `grace` has passed, or a
  // write fails with timed_out; 0 ends the floor.
  void set_write_floor(std::uint64_t bytes_per_second, Clock::duration grace);

  // Waits until the peer has sent something or closed, or `limit` has
  // passed; false on the time-out.
  bool wait_readable(std::chrono::milliseconds limit);

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    const std::size_t received = transfer(buffers, ec, POLLIN, [&](msghdr* message) {
      return ::recvmsg(socket_.get(), message, MSG_DONTWAIT);
    });
    if (!ec && received == 0 && boost::asio::buffer_size(buffers) > 0) {
      ec = boost::asio::error::eof;
    }
    return received;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    const std::size_t sent = transfer(buffers, ec, POLLOUT, [&](const msghdr* message) {
      return ::sendmsg(socket_.get(), message, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
    floor_.written += sent;
    return sent;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Ends sending (the peer sees the end of the stream); errors are ignored.
  void shutdown_send();

 private:
  static constexpr std::size_t kMaxPieces = 16;

  // One receive or send over the buffers (at most kMaxPieces of them), tried
  // at once and again each time the socket is ready for `events`; the bytes
  // moved, or 0 with `ec` set.
  template <class BufferSequence, class Call>
  std::size_t transfer(const BufferSequence& buffers, boost::system::error_code& ec, short events,
                       Call call) {
    std::array<iovec, kMaxPieces> pieces{};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = gather(buffers, pieces);
    ec = {};
    if (message.msg_iovlen == 0) return 0;
    while (true) {
      const ssize_t moved = call(&message);
      if (moved >= 0) return static_cast<std::size_t>(moved);
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) {
        ec = {error, boost::system::system_category()};
        return 0;
      }
      if (!(events == POLLOUT ? wait_writable() : wait_readable_once())) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
    }
  }

  template <class BufferSequence>
  static std::size_t gather(const BufferSequence& buffers, std::array<iovec, kMaxPieces>& pieces) {
    std::size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
      const auto piece = boost::asio::buffer(*it);
      if (piece.size() == 0) continue;
      pieces[count].iov_base = const_cast<void*>(static_cast<const void*>(piece.data()));
      pieces[count].iov_len = piece.size();
      ++count;
    }
    return count;
  }

  // Waits until the socket has something to read (or an error or hang-up to
  // report), at most to the deadline and the stall limit; false when the time
  // ran out.
  bool wait_readable_once();
  // Waits until the socket takes more bytes (or has an error or hang-up to
  // report); false when the deadline passes, when the peer falls behind the
  // write floor, or (without a floor) when it has taken nothing for the stall
  // limit.
  bool wait_writable();
  // The bytes sent but not yet acknowledged by the peer; nothing when the
  // socket cannot tell.
  std::optional<std::uint64_t> unsent_bytes() const;
  bool behind_floor(Clock::time_point now, std::optional<std::uint64_t> unsent) const;

  struct WriteFloor {
    std::uint64_t bytes_per_second = 0;  // 0: none
    Clock::time_point start;
    Clock::duration grace{};
    std::uint64_t owed_at_start = 0;  // unsent when the floor began
    std::uint64_t written = 0;        // since the floor began
  };

  base::UniqueFd socket_;
  std::chrono::milliseconds stall_limit_;
  Clock::time_point deadline_ = Clock::time_point::max();
  WriteFloor floor_;
};

// Boost.Beast's Body concept names the members value_type and reader.
struct CappedBody {
  // NOLINTNEXTLINE(readability-identifier-naming)
  struct value_type {
    std::string kept;                 // the first kBodyLimitBytes of the body
    std::uint64_t dropped_bytes = 0;  // what came after them
  };

  // NOLINTNEXTLINE(readability-identifier-naming)
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const auto piece = boost::asio::buffer(*it);
        const std::size_t room = kBodyLimitBytes - body_.kept.size();
        const std::size_t taken = std::min(room, piece.size());
        body_.kept.append(static_cast<const char*>(piece.data()), taken);
        body_.dropped_bytes += piece.size() - taken;
        total += piece.size();
      }
      if (body_.dropped_bytes > kDiscardLimitBytes) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      ec = {};
      return total;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using HttpRequest = boost::beast::http::request<CappedBody>;

}  // namespace tessarine::server
