// The pieces Boost.Beast needs to read requests from and write replies to one
// accepted connection, synchronously, on the connection's own thread.
//
// `SocketStream` is a Beast SyncReadStream and SyncWriteStream over a socket
// descriptor that it owns. Every single read or write waits at most the
// stream's timeout (the socket's own receive and send time-outs), so a client
// that stops sending or stops reading costs a thread only that long; the
// time-out is reported as boost::asio::error::timed_out, the peer's close as
// boost::asio::error::eof. Writes never raise SIGPIPE.
//
// `CappedBody` is a Beast body type for requests that keeps the first
// kBodyLimitBytes of a body and drops the rest as it is read, so a request's
// memory stays bounded and the connection stays usable; a body that goes on
// beyond kDiscardLimitBytes ends the connection (buffer_overflow).
//
// Not thread-safe: one stream per connection thread.
#pragma once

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
#include <string>

#include "base/unique_fd.h"

namespace tessarine::server {

// Bodies are kept up to this many bytes; a longer JSON body then normally
// fails to parse.
inline constexpr std::size_t kBodyLimitBytes = 1'048'576;
inline constexpr std::uint64_t kDiscardLimitBytes = 64ull << 20;

class SocketStream {
 public:
  // Takes the connected socket and sets its receive and send time-outs.
  SocketStream(base::UniqueFd socket, std::chrono::milliseconds timeout);

  int native_handle() const { return socket_.get(); }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    const std::size_t received = transfer(
        buffers, ec, [&](msghdr* message) { return ::recvmsg(socket_.get(), message, 0); });
    if (!ec && received == 0 && boost::asio::buffer_size(buffers) > 0) {
      ec = boost::asio::error::eof;
    }
    return received;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    return transfer(buffers, ec, [&](const msghdr* message) {
      return ::sendmsg(socket_.get(), message, MSG_NOSIGNAL);
    });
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

  // One receive or send over the buffers (at most kMaxPieces of them),
  // repeated when interrupted; the bytes moved, or 0 with `ec` set.
  template <class BufferSequence, class Call>
  std::size_t transfer(const BufferSequence& buffers, boost::system::error_code& ec, Call call) {
    std::array<iovec, kMaxPieces> pieces{};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = gather(buffers, pieces);
    ec = {};
    if (message.msg_iovlen == 0) return 0;
    while (true) {
      const ssize_t moved = call(&message);
      if (moved >= 0) return static_cast<std::size_t>(moved);
      if (errno == EINTR) continue;
      ec = failure(errno);
      return 0;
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

  static boost::system::error_code failure(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) return boost::asio::error::timed_out;
    return {error, boost::system::system_category()};
  }

  base::UniqueFd socket_;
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
