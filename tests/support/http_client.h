// Test helper: a plain HTTP/1.1 client over a real socket on 127.0.0.1.
//
// `HttpConnection` sends raw request text (so tests can send any method, any
// target byte for byte, pipelined requests or broken ones) and reads replies
// with Beast's parser. Reads and writes time out after 10 s (or the time
// given), so a test that waits for a reply that never comes fails instead of
// hanging. A connection may come from another loopback address (127.0.0.2 …)
// to stand for another client. Throws std::runtime_error on connection
// failures. Not thread-safe; one per thread. `paced_read` reads one reply at a
// chosen pace through a raw socket, counting its body's bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "server/http/http_io.h"

namespace tessarine::test {

struct HttpResponse {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;
  bool keep_alive = false;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The raw text of one request; Content-Length is added when a body is given
// (or when `always_length` is set).
inline std::string request_text(
    std::string_view method, std::string_view target, std::string_view body = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    bool always_length = false) {
  std::string text =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (!body.empty() || always_length)
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port,
                          std::chrono::seconds time_limit = std::chrono::seconds(10),
                          const char* source = "127.0.0.1")
      : stream_(connect(port, source), time_limit) {}
  // From another loopback address, standing for another client.
  HttpConnection(std::uint16_t port, const char* source)
      : HttpConnection(port, std::chrono::seconds(10), source) {}

  void send(std::string_view raw) {
    boost::system::error_code ec;
    boost::beast::net::write(stream_, boost::asio::buffer(raw.data(), raw.size()), ec);
    if (ec) throw std::runtime_error("send: " + ec.message());
  }

  HttpResponse receive() {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    boost::beast::http::read(stream_, buffer_, parser, ec);
    if (ec) throw std::runtime_error("receive: " + ec.message());
    const auto& message = parser.get();
    HttpResponse response;
    response.status = message.result_int();
    for (const auto& field : message) {
      response.headers[std::string(field.name_string())] = std::string(field.value());
    }
    response.body = message.body();
    response.keep_alive = message.keep_alive();
    return response;
  }

  int native_handle() const { return stream_.native_handle(); }

  // True when the server closes the connection without sending anything more
  // (a close with unread request bytes arrives as a reset).
  bool closed_by_server() {
    char byte = 0;
    boost::system::error_code ec;
    const std::size_t n = stream_.read_some(boost::asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
  }

  // True when the server has closed its side (what it sent before stays
  // readable); does not wait.
  bool peer_closed() {
    pollfd ready{stream_.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return false;
    char byte = 0;
    return ::recv(stream_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  // Sends `raw` one byte at a time, `pause` apart, until all is sent or the
  // server has closed the connection; the number of bytes sent.
  std::size_t send_slowly(std::string_view raw, std::chrono::milliseconds pause) {
    std::size_t sent = 0;
    for (; sent < raw.size() && !peer_closed(); ++sent) {
      if (::send(stream_.native_handle(), raw.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(pause);
    }
    return sent;
  }

  HttpResponse exchange(std::string_view method, std::string_view target,
                        std::string_view body = {},
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    send(request_text(method, target, body, headers));
    return receive();
  }

 private:
  static base::UniqueFd connect(std::uint16_t port, const char* source) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw std::runtime_error("socket");
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
      throw std::runtime_error(std::string("bind to ") + source);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect to port " + std::to_string(port));
    }
    return fd;
  }

  server::SocketStream stream_;
  boost::beast::flat_buffer buffer_;
};

// One request on a connection of its own.
inline HttpResponse http_exchange(
    std::uint16_t port, std::string_view method, std::string_view target,
    std::string_view body = {},
    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  HttpConnection connection(port);
  return connection.exchange(method, target, body, headers);
}

// What `paced_read` read of one reply: its status, the body bytes it read
// (counted, not kept), the Content-Length its header gave, and whether the
// server ended the connection first.
struct PacedRead {
  unsigned status = 0;
  std::size_t body_bytes = 0;
  std::optional<std::size_t> content_length;
  bool ended_by_server = false;
};

// Asks for `target` on a connection of its own from 127.0.0.1 (its receive
// buffer set to `receive_buffer_bytes` when given) and reads the reply in
// pieces of `piece` bytes, `pause` apart while `slow_for` lasts and without
// pauses after it, until the reply is whole, the server ends the connection,
// or 30 s have passed.
inline PacedRead paced_read(std::uint16_t port, const std::string& target, std::size_t piece,
                            std::chrono::milliseconds pause, std::chrono::milliseconds slow_for,
                            std::optional<int> receive_buffer_bytes = std::nullopt) {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (receive_buffer_bytes) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &*receive_buffer_bytes,
                 sizeof *receive_buffer_bytes);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  PacedRead result;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return result;
  }
  const std::string request = request_text("GET", target);
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) <= 0) return result;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(30);
  std::string head;
  std::vector<char> buffer(std::max<std::size_t>(piece, std::size_t{64} * 1024));
  bool whole = false;
  while (!whole && std::chrono::steady_clock::now() < end) {
    const bool slow = std::chrono::steady_clock::now() - start < slow_for;
    if (slow) std::this_thread::sleep_for(pause);
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t got = ::recv(fd.get(), buffer.data(), slow ? piece : buffer.size(), 0);
    if (got <= 0) {
      result.ended_by_server = true;
      break;
    }
    const auto bytes = static_cast<std::size_t>(got);
    std::size_t body_at = 0;
    if (!result.content_length) {
      const std::size_t had = head.size();
      head.append(buffer.data(), bytes);
      const std::size_t header_end = head.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      result.status = static_cast<unsigned>(std::stoul(head.substr(9, 3)));
      const std::size_t length = head.find("Content-Length: ");
      if (length == std::string::npos || length > header_end) break;
      result.content_length = std::stoul(head.substr(length + 16));
      body_at = header_end + 4 - had;
    }
    result.body_bytes += bytes - body_at;
    whole = result.body_bytes >= *result.content_length;
  }
  return result;
}

}  // namespace tessarine::test
