#include "server/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/messages.h"
#include "server/compression.h"
#include "server/http_io.h"
#include "server/router.h"

namespace tessarine::server {

namespace http = boost::beast::http;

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

// Writes `reply` to the request; the write's error, if any.
boost::system::error_code write_reply(SocketStream& stream, const HttpRequest& request,
                                      const HttpReply& reply) {
  http::response<http::span_body<const char>> response(static_cast<http::status>(reply.status),
                                                       request.version());
  for (const Header& header : reply.headers) response.set(header.name, header.value);
  const std::string_view body = reply.body_bytes();
  response.body() = boost::beast::span<const char>(body.data(), body.size());
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  // A 204 carries no length either: the status says there is no body.
  if (response.result() == http::status::no_content) response.erase(http::field::content_length);
  boost::system::error_code ec;
  http::write(stream, response, ec);
  return ec;
}

// Answers one request; the error of writing the reply, if any.
boost::system::error_code handle_request(const SharedState& state, const HttpRequest& request,
                                         SocketStream& stream) {
  const RequestView view{plain(request.method_string()), plain(request.target()),
                         optional_field(request, http::field::origin),
                         optional_field(request, http::field::host), request.body().kept};
  return write_reply(stream, request,
                     encode_reply(answer_request(state, view), accept_encoding_of(request)));
}

void serve_requests(const SharedState& state, SocketStream& stream) {
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request_parser<CappedBody> parser;
    parser.header_limit(kHeaderLimitBytes);
    // CappedBody keeps the first MiB and drops the rest. (Beast 1.74 compares
    // a Content-Length with a disabled limit wrongly: boost::none refuses
    // every such body, so the limit is set to the largest value instead.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) return;  // closed, silent too long, or not HTTP
    if (!parser.is_done() &&
        boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> proceed(http::status::continue_, parser.get().version());
      http::write(stream, proceed, ec);
      if (ec) return;
    }
    if (!parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) return;
    const HttpRequest request = parser.release();
    if (const boost::system::error_code write_ec = handle_request(state, request, stream)) {
      report_failed_request(write_ec.message());
      return;
    }
    if (!request.keep_alive()) {
      stream.shutdown_send();
      return;
    }
  }
}

void set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

}  // namespace

SocketStream::SocketStream(base::UniqueFd socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)) {
  set_timeout(socket_.get(), SO_RCVTIMEO, timeout);
  set_timeout(socket_.get(), SO_SNDTIMEO, timeout);
  // Replies are written whole; waiting for more to send only adds latency.
  const int on = 1;
  ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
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

base::Error accept_connections(const SharedState& state, Listener& listener) {
  while (true) {
    base::UniqueFd connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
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
    try {
      std::thread(request_thread, state, std::move(connection)).detach();
    } catch (const std::system_error& error) {
      // The connection is closed with the thread's arguments; the server goes on.
      report_failed_request(error.code().message());
    }
  }
}

void request_thread(const SharedState& state, base::UniqueFd socket) noexcept {
  try {
    SocketStream stream(std::move(socket), kConnectionTimeout);
    serve_requests(state, stream);
  } catch (const std::exception& error) {
    // A broken invariant or exhausted memory ends this connection only.
    report_failed_request(error.what());
  } catch (...) {
    report_failed_request("unknown failure");
  }
}

}  // namespace tessarine::server
