// The HTTP front over real sockets on 127.0.0.1: keep-alive and pipelining,
// the body limit, broken and ambiguous requests, the connection caps and who
// gives way under them, slow readers, and many clients at once.
#include "server/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/setup/setup_file.h"
#include "support/file_bytes.h"
#include "support/http_client.h"
#include "support/queue_state.h"
#include "support/scratch_folder.h"
#include "support/storage_state.h"
#include "support/test_server.h"

namespace tessarine::server {
namespace {

using test::HttpConnection;
using test::HttpResponse;
using test::ScratchFolder;

struct Served {
  ScratchFolder folder;
  test::TestServer server{test::fresh_state(folder / "setup.json")};
};

TEST(HttpServer, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  Served served;
  HttpConnection connection(served.server.port());
  for (int i = 0; i < 3; ++i) {
    const HttpResponse reply = connection.exchange("GET", "/api/settings");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.keep_alive);
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  }
  connection.send(test::request_text("HEAD", "/") + test::request_text("GET", "/index.html") +
                  test::request_text("GET", "/api/settings/"));
  const HttpResponse head = connection.receive();
  EXPECT_EQ(head.status, 404u);
  EXPECT_EQ(head.header("Content-Length"), "0");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(connection.receive().header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(connection.receive().status, 404u);
}

TEST(HttpServer, ConnectionCloseAndHttp10EndTheConnection) {
  Served served;
  HttpConnection closing(served.server.port());
  EXPECT_EQ(closing.exchange("GET", "/api/settings", "", {{"Connection", "close"}}).status, 200u);
  EXPECT_TRUE(closing.closed_by_server());
  HttpConnection old(served.server.port());
  old.send("GET /api/settings HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const HttpResponse reply = old.receive();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_TRUE(old.closed_by_server());
}

// A body past 1 MiB is read to its end and its first MiB parsed: the 400 that
// this gives closes the connection (like every 400), while a whole value in
// the first MiB is answered and the connection goes on.
TEST(HttpServer, BodiesAreCutAtOneMebibyteAndTheConnectionGoesOn) {
  Served served;
  HttpConnection refused(served.server.port());
  const std::string too_long = std::string(2 * 1024 * 1024, ' ') + "{\"path\": \"en\"}";
  const HttpResponse cut = refused.exchange("POST", "/api/language", too_long);
  EXPECT_EQ(cut.status, 400u);
  EXPECT_EQ(cut.body, "{\"error\":\"EOF while parsing a value at line 1 column 1048576\"}");
  EXPECT_TRUE(refused.closed_by_server());
  HttpConnection connection(served.server.port());
  // The first MiB holds a whole value: what follows it is never read.
  const std::string value_first =
      "{\"path\": \"de\"}" + std::string(1024 * 1024, ' ') + "trailing characters never read";
  const HttpResponse whole = connection.exchange("POST", "/api/language", value_first);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, "{\"lang\":\"de\"}");
  EXPECT_EQ(connection.exchange("GET", "/api/settings").status, 200u);
}

TEST(HttpServer, ChunkedBodiesAndExpectContinueAreRead) {
  Served served;
  HttpConnection connection(served.server.port());
  connection.send(
      "POST /api/language HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n{\"pat\r\n9\r\nh\": \"de\"}\r\n0\r\n\r\n");
  EXPECT_EQ(connection.receive().body, "{\"lang\":\"de\"}");
  const std::string body = "{\"path\": \"de\"}";
  connection.send(
      "POST /api/language HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(connection.receive().status, 100u);
  connection.send(body);
  EXPECT_EQ(connection.receive().body, "{\"lang\":\"de\"}");
}

TEST(HttpServer, BrokenClientsCostOnlyTheirOwnConnection) {
  Served served;
  HttpConnection garbage(served.server.port());
  garbage.send("this is not HTTP\r\n\r\n");
  EXPECT_EQ(garbage.receive().status, 400u);
  EXPECT_TRUE(garbage.closed_by_server());
  {
    // Gone before the reply is written.
    HttpConnection impatient(served.server.port());
    impatient.send(test::request_text("GET", "/"));
  }
  {
    // Gone in the middle of a body.
    HttpConnection partial(served.server.port());
    partial.send(
        "POST /api/language HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"pa");
  }
  const std::string huge_header =
      "GET / HTTP/1.1\r\nX: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
  HttpConnection oversized(served.server.port());
  oversized.send(huge_header);
  EXPECT_EQ(oversized.receive().status, 431u);
  EXPECT_TRUE(oversized.closed_by_server());
  EXPECT_EQ(test::http_exchange(served.server.port(), "GET", "/api/settings").status, 200u);
}

TEST(HttpServer, ManyClientsAtOnce) {
  Served served;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      HttpConnection connection(served.server.port());
      for (int i = 0; i < 25; ++i) {
        if (connection.exchange("GET", "/api/settings").status == 200u) ++answered;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered.load(), 16 * 25);
}

TEST(HttpServer, TwoSetupSavesAtOnceLeaveOneOfThemWhole) {
  Served served;
  std::filesystem::create_directories(served.folder / "music");
  const std::string music = (served.folder / "music").string();
  auto body = [&](const std::string& out) {
    return "{\"libraries\": [\"" + music + "\"], \"output\": \"" + (served.folder / out).string() +
           "\"}";
  };
  for (int round = 0; round < 5; ++round) {
    std::thread a(
        [&] { test::http_exchange(served.server.port(), "POST", "/api/setup", body("a")); });
    std::thread b(
        [&] { test::http_exchange(served.server.port(), "POST", "/api/setup", body("b")); });
    a.join();
    b.join();
    const server::Setup written =
        parse_json_text<server::Setup>(test::read_file(served.folder / "setup.json"));
    EXPECT_TRUE(written.output == (served.folder / "a").string() ||
                written.output == (served.folder / "b").string());
    const HttpResponse reply = test::http_exchange(served.server.port(), "GET", "/api/setup");
    EXPECT_NE(reply.body.find("\"path\":\"" + written.output + "\""), std::string::npos);
  }
}

TEST(HttpServer, AForeignOriginIsRefusedOverTheWire) {
  Served served;
  const HttpResponse refused = test::http_exchange(served.server.port(), "POST", "/api/settings",
                                                   "{}", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");
  // The request text names Host 127.0.0.1 without a port: http's port 80.
  EXPECT_EQ(test::http_exchange(served.server.port(), "POST", "/api/settings", "{}",
                                {{"Origin", "http://127.0.0.1"}})
                .status,
            200u);
}

// A request's text with the given Host header (none when empty) and a
// Content-Length for the body.
std::string with_host(std::string_view method, std::string_view target, std::string_view host,
                      std::string_view body = {}, std::string_view more_headers = {}) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (!host.empty()) text += "Host: " + std::string(host) + "\r\n";
  text += std::string(more_headers);
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return text + std::string(body);
}

HttpResponse ask_as(std::uint16_t port, std::string_view method, std::string_view target,
                    std::string_view host, std::string_view body = {},
                    std::string_view more_headers = {}) {
  HttpConnection connection(port);
  connection.send(with_host(method, target, host, body, more_headers));
  return connection.receive();
}

// After a DNS answer switched a web site's name to the server's address, the
// site's page sends its own name as Host and as Origin: both agree, so only
// the name itself tells the request apart.
TEST(HttpServer, RequestsForAForeignHostNameAreRefused) {
  Served served;
  const std::uint16_t port = served.server.port();
  const std::string rebound = "rebind.example:" + std::to_string(port);
  const std::string origin = "Origin: http://" + rebound + "\r\n";
  const std::string elsewhere = (served.folder / "elsewhere").string();
  std::filesystem::create_directories(elsewhere);
  test::make_file(served.folder / "elsewhere" / "kept", 3);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/dirs?path=/", "", "application/json; charset=utf-8"},
      {"GET", "/api/setup", "", "application/json; charset=utf-8"},
      {"POST", "/api/setup", R"({"libraries": ["/"], "output": ")" + elsewhere + R"("})",
       "application/json; charset=utf-8"},
      {"POST", "/api/quiet?on=1", "", "application/json; charset=utf-8"},
      {"POST", "/api/output/delete", R"({"path": ")" + elsewhere + R"(/kept"})",
       "application/json; charset=utf-8"},
      {"GET", "/", "", "text/plain; charset=utf-8"},
      {"GET", "/index.html", "", "text/plain; charset=utf-8"},
      {"HEAD", "/", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const HttpResponse reply = ask_as(port, c.method, c.target, rebound, c.body, origin);
    EXPECT_EQ(reply.status, 403u) << c.method << " " << c.target;
    if (c.method != "HEAD") {
      EXPECT_EQ(reply.header("Content-Type"), c.type) << c.target;
    }
  }
  EXPECT_EQ(ask_as(port, "GET", "/api/setup", rebound).body,
            "{\"error\":\"Anfrage an unbekannten Namen abgelehnt: " + rebound +
                " (weitere Namen erlaubt --allow-host)\"}");
  EXPECT_FALSE(served.server.state()->quiet);
  EXPECT_EQ(served.server.state()->setup.get().setup.output, "");
  EXPECT_TRUE(std::filesystem::exists(served.folder / "elsewhere" / "kept"));
  for (const std::string& host :
       {"127.0.0.1:" + std::to_string(port), std::string("127.0.0.1"), std::string("localhost"),
        "LocalHost:" + std::to_string(port), std::string("localhost."),
        "[::1]:" + std::to_string(port), std::string("[::ffff:127.0.0.1]")}) {
    EXPECT_EQ(ask_as(port, "GET", "/api/settings", host).status, 200u) << host;
  }
  for (const char* host : {"rebind.example", "127.0.0.1.example", "localhost.example", "::1",
                           "[::1", "127.0.0.1:x", "1.2.3.4.5", "0x7f.1", "a b"}) {
    EXPECT_EQ(ask_as(port, "GET", "/api/settings", host).status, 403u) << host;
  }
  EXPECT_EQ(ask_as(port, "GET", "/api/settings", "", {}, "Host: \r\n").status, 403u);
  EXPECT_EQ(ask_as(port, "GET", "/api/settings", "").status, 400u);
  HttpConnection old(port);
  old.send("GET /api/settings HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.receive().status, 400u);
}

// Bytes the body limit does not count (a chunk's extension, the trailer)
// fill only a bounded read buffer: past it the request gets 413 or 431 and
// the connection closes.
TEST(HttpServer, ChunkExtensionsAndTrailersHaveABoundedBuffer) {
  Served served;
  const std::string head =
      "POST /api/language HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    HttpConnection connection(served.server.port());
    connection.send(head + "5;x=" + std::string(256 * 1024, 'a'));
    EXPECT_EQ(connection.receive().status, 413u);
    EXPECT_TRUE(connection.closed_by_server());
  }
  {
    HttpConnection connection(served.server.port());
    connection.send(head + "5" + std::string(256 * 1024, ' '));
    EXPECT_EQ(connection.receive().status, 413u);
  }
  for (const std::size_t bytes : {std::size_t{70 * 1024}, std::size_t{256 * 1024}}) {
    HttpConnection connection(served.server.port());
    connection.send(head + "2\r\n{}\r\n0\r\nX-Trailer: " + std::string(bytes, 't') + "\r\n\r\n");
    const HttpResponse reply = connection.receive();
    EXPECT_TRUE(reply.status == 413u || reply.status == 431u) << reply.status;
    EXPECT_TRUE(connection.closed_by_server());
  }
  EXPECT_EQ(test::http_exchange(served.server.port(), "GET", "/api/settings").status, 200u);
}

// Requests the parser refuses get the status it can name, then the
// connection closes.
TEST(HttpServer, MalformedRequestsAreAnsweredBeforeTheClose) {
  Served served;
  struct Case {
    std::string text;
    unsigned status;
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::vector<Case> cases = {
      {"this is not HTTP\r\n\r\n", 400},
      {"GET / HTTP/9\r\n" + host + "\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Bad Header\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "X\x01: y\r\n\r\n", 400},
      {"POST /api/language HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
       400},
      {"POST /api/language HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n", 400},
      {"POST /api/language HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
       400},
      {"GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"GET / HTTP/1.1\r\n" + host + "X: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\n" + host + "X: " + std::string(40 * 1024, 'a') +
           "\r\nY: " + std::string(40 * 1024, 'b') + "\r\n\r\n",
       431},
  };
  for (const Case& c : cases) {
    HttpConnection connection(served.server.port());
    connection.send(c.text);
    const HttpResponse reply = connection.receive();
    EXPECT_EQ(reply.status, c.status) << c.text.substr(0, 40);
    EXPECT_FALSE(reply.keep_alive);
    EXPECT_TRUE(connection.closed_by_server()) << c.text.substr(0, 40);
  }
}

// Small limits stand for the server's own, so that their ends come soon.
ServeLimits quick_limits() {
  ServeLimits limits;
  limits.max_connections = 4;
  limits.max_per_address = 2;
  limits.header_time = std::chrono::milliseconds(300);
  limits.idle_time = std::chrono::milliseconds(300);
  limits.min_bytes_per_second = 1000;
  return limits;
}

// True when a new connection from `source` gets 200 within a few tries over
// 10 s: a place may come free, or become one that a newcomer may take, a
// moment later.
bool served_soon(std::uint16_t port, const char* source) {
  return test::eventually([&] {
    try {
      HttpConnection newcomer(port, source);
      newcomer.send(test::request_text("GET", "/api/settings", "", {{"Connection", "close"}}));
      return newcomer.receive().status == 200u;
    } catch (const std::runtime_error&) {
      return false;  // refused while the request was still unread
    }
  }, std::chrono::seconds(10), std::chrono::milliseconds(20));
}

struct QuicklyServed {
  ScratchFolder folder;
  test::TestServer server{test::fresh_state(folder / "setup.json"), quick_limits()};
};

// A client that trickles its request byte by byte, each byte well within any
// single wait, still runs out of time: the whole header, and the body at the
// lowest rate, have deadlines of their own. (A trickle of 200 bytes 20 ms
// apart lasts many times the 0.3 s allowed.)
TEST(HttpServer, TricklingClientsRunOutOfTime) {
  QuicklyServed served;
  const std::chrono::milliseconds pause(20);
  const std::string head = "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " +
                           std::string(200, 's') + "\r\n\r\n";
  HttpConnection headers(served.server.port());
  EXPECT_LT(headers.send_slowly(head, pause), head.size());
  EXPECT_TRUE(headers.closed_by_server());

  HttpConnection body(served.server.port());
  body.send("POST /api/language HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200\r\n\r\n");
  EXPECT_LT(body.send_slowly(std::string(200, ' '), pause), 200u);
  EXPECT_TRUE(body.closed_by_server());

  // Kept alive but silent: closed after the idle time.
  HttpConnection idle(served.server.port());
  EXPECT_EQ(idle.exchange("GET", "/api/settings").status, 200u);
  EXPECT_TRUE(idle.closed_by_server());
}

// Past the cap per client address, and past the cap in all, a new connection
// gets 503 and is closed at once when no place may be taken; a freed place is
// taken again.
TEST(HttpServer, ConnectionCapsAnswer503AndFreedPlacesAreTakenAgain) {
  ScratchFolder folder;
  ServeLimits limits = quick_limits();
  // The held connections are reading their headers, well within the time
  // allowed and not yet stale, so no newcomer may take their places.
  limits.header_time = std::chrono::seconds(30);
  limits.stale_request_time = std::chrono::seconds(30);
  test::TestServer server(test::fresh_state(folder / "setup.json"), limits);
  auto held = [&](const char* source) {
    auto connection = std::make_unique<HttpConnection>(server.port(), source);
    connection->send("GET /api/settings HTTP/1.1\r\nHo");
    return connection;
  };
  auto refused = [&](const char* source) {
    HttpConnection connection(server.port(), source);
    const HttpResponse reply = connection.receive();
    EXPECT_EQ(reply.status, 503u) << source;
    EXPECT_FALSE(reply.keep_alive);
    EXPECT_TRUE(connection.closed_by_server());
  };
  std::unique_ptr<HttpConnection> first = held("127.0.0.1");
  const std::unique_ptr<HttpConnection> second = held("127.0.0.1");
  refused("127.0.0.1");
  const std::unique_ptr<HttpConnection> third = held("127.0.0.2");
  const std::unique_ptr<HttpConnection> fourth = held("127.0.0.3");
  refused("127.0.0.4");
  first.reset();
  // The place comes back when the closed connection's thread has ended.
  EXPECT_TRUE(served_soon(server.port(), "127.0.0.4"));
}

// Trickling clients take every place; a new client from another address is
// still served, in the place of one that has trickled long enough, while a
// client between two requests that holds a single place keeps it.
TEST(HttpServer, ATricklingClientGivesItsPlaceWhenAllAreTaken) {
  ScratchFolder folder;
  ServeLimits limits = quick_limits();
  limits.max_per_address = 3;
  limits.header_time = std::chrono::seconds(30);  // no deadline ends the trickle
  limits.idle_time = std::chrono::seconds(30);
  limits.stale_request_time = std::chrono::milliseconds(100);
  test::TestServer server(test::fresh_state(folder / "setup.json"), limits);
  HttpConnection between(server.port(), "127.0.0.2");
  EXPECT_EQ(between.exchange("GET", "/api/settings").status, 200u);
  std::vector<std::unique_ptr<HttpConnection>> tricklers;
  for (int i = 0; i < 3; ++i) {
    tricklers.push_back(std::make_unique<HttpConnection>(server.port(), "127.0.0.3"));
    tricklers.back()->send("GET /api/settings HTTP/1.1\r\nHo");
  }
  EXPECT_TRUE(served_soon(server.port(), "127.0.0.6"));
  // One trickling client was shut out for it; the client between two
  // requests kept its connection.
  EXPECT_TRUE(test::eventually([&] {
    return std::count_if(tricklers.begin(), tricklers.end(),
                         [](const auto& trickler) { return trickler->peer_closed(); }) == 1;
  }, std::chrono::seconds(10), std::chrono::milliseconds(20)));
  EXPECT_EQ(between.exchange("GET", "/api/settings").status, 200u);
}

// A place is taken only from an address that holds at least two more than
// the newcomer's: clients with one place each keep theirs, so trickling
// clients cannot take each other's places in turns.
TEST(HttpServer, PlacesAreNotTakenFromAddressesWithNoMoreThanTheNewcomers) {
  ScratchFolder folder;
  ServeLimits limits = quick_limits();
  limits.header_time = std::chrono::seconds(30);
  limits.stale_request_time = std::chrono::milliseconds(1);
  test::TestServer server(test::fresh_state(folder / "setup.json"), limits);
  std::vector<std::unique_ptr<HttpConnection>> tricklers;
  for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    tricklers.push_back(std::make_unique<HttpConnection>(server.port(), source));
    tricklers.back()->send("GET /api/settings HTTP/1.1\r\nHo");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all of them stale
  HttpConnection newcomer(server.port(), "127.0.0.7");
  EXPECT_EQ(newcomer.receive().status, 503u);
  for (const auto& trickler : tricklers) EXPECT_FALSE(trickler->peer_closed());
}

// How a held connection waits for a request: kept alive after one, or never
// having sent a byte (as browsers' connections opened ahead of need, and
// those of a page whose requests the browser stops before they go out).
enum class Waiting { BetweenRequests, NeverSentAByte };

std::unique_ptr<HttpConnection> waiting_connection(std::uint16_t port, const char* source,
                                                   Waiting how) {
  auto connection = std::make_unique<HttpConnection>(port, source);
  if (how == Waiting::BetweenRequests) {
    EXPECT_EQ(connection->exchange("GET", "/api/settings").status, 200u) << source;
  }
  return connection;
}

// Limits under which only waiting connections may give their places.
ServeLimits waiting_limits() {
  ServeLimits limits = quick_limits();
  limits.header_time = std::chrono::seconds(30);
  limits.idle_time = std::chrono::seconds(30);
  return limits;
}

// Waiting connections hold every place: a newcomer from another address
// takes the place of the one that has waited longest, from the address that
// holds the most; the others keep theirs.
TEST(HttpServer, WaitingConnectionsGiveTheirPlaceWhenAllAreTaken) {
  for (const Waiting how : {Waiting::BetweenRequests, Waiting::NeverSentAByte}) {
    SCOPED_TRACE(how == Waiting::BetweenRequests ? "between requests" : "never sent a byte");
    ScratchFolder folder;
    ServeLimits limits = waiting_limits();
    limits.max_per_address = 3;
    test::TestServer server(test::fresh_state(folder / "setup.json"), limits);
    std::vector<std::unique_ptr<HttpConnection>> most;
    for (int i = 0; i < 3; ++i) most.push_back(waiting_connection(server.port(), "127.0.0.2", how));
    const auto other = waiting_connection(server.port(), "127.0.0.3", how);
    EXPECT_TRUE(served_soon(server.port(), "127.0.0.4"));
    EXPECT_TRUE(test::eventually([&] { return most[0]->peer_closed(); }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(20)));
    EXPECT_EQ(most[1]->exchange("GET", "/api/settings").status, 200u);
    EXPECT_EQ(most[2]->exchange("GET", "/api/settings").status, 200u);
    EXPECT_EQ(other->exchange("GET", "/api/settings").status, 200u);
  }
}

// At the cap of one address, a newcomer from it takes the place of its own
// connection that has waited longest: a page that holds all of its device's
// places with idle or unused connections does not lock out its other tabs.
TEST(HttpServer, APageCannotLockOutItsOwnDevice) {
  for (const Waiting how : {Waiting::BetweenRequests, Waiting::NeverSentAByte}) {
    SCOPED_TRACE(how == Waiting::BetweenRequests ? "between requests" : "never sent a byte");
    ScratchFolder folder;
    test::TestServer server(test::fresh_state(folder / "setup.json"), waiting_limits());
    const auto oldest = waiting_connection(server.port(), "127.0.0.2", how);
    const auto newer = waiting_connection(server.port(), "127.0.0.2", how);
    EXPECT_TRUE(served_soon(server.port(), "127.0.0.2"));
    EXPECT_TRUE(test::eventually([&] { return oldest->peer_closed(); }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(20)));
    EXPECT_EQ(newer->exchange("GET", "/api/settings").status, 200u);
  }
}

// The 403 for an unknown Host and every 400 close the connection: a page
// whose requests are refused holds no place with them, and a client that sent
// a request the server cannot take starts again on a fresh connection.
TEST(HttpServer, RefusedRequestsCloseTheirConnection) {
  Served served;
  struct Case {
    std::string text;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {with_host("GET", "/api/settings", "rebind.example"), 403},
      {with_host("GET", "/", "rebind.example"), 403},
      {with_host("GET", "/api/settings", ""), 400},
      {test::request_text("POST", "/api/language", "x"), 400},
      {test::request_text("POST", "/api/settings", R"({"format": "mp3"})"), 400},
  };
  for (const Case& c : cases) {
    HttpConnection connection(served.server.port());
    connection.send(c.text);
    const HttpResponse reply = connection.receive();
    EXPECT_EQ(reply.status, c.status) << c.text;
    EXPECT_EQ(reply.header("Connection"), "close") << c.text;
    EXPECT_TRUE(connection.closed_by_server()) << c.text;
  }
  HttpConnection kept(served.server.port());
  EXPECT_TRUE(kept.exchange("GET", "/api/nothing").keep_alive);
  EXPECT_EQ(kept.exchange("GET", "/api/settings").status, 200u);
}

// A Transfer-Encoding whose final coding is not chunked leaves the body's end
// unknown: read as bodiless, the body would run as a second request. Such a
// request gets 400 and the connection closes, its body never answered.
TEST(HttpServer, ATransferEncodingNotEndingInChunkedIsRefused) {
  Served served;
  const std::string smuggled = "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const std::string coding :
       {"gzip", "identity", "xchunked", "chunked, identity", "chunked, chunked", ""}) {
    HttpConnection connection(served.server.port());
    connection.send("POST /api/queue/clear HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " +
                    coding + "\r\n\r\n" + smuggled);
    const HttpResponse reply = connection.receive();
    EXPECT_EQ(reply.status, 400u) << coding;
    EXPECT_FALSE(reply.keep_alive) << coding;
    EXPECT_TRUE(connection.closed_by_server()) << coding;
  }
  // Codings that end in chunked are read to the chunked body's end, and what
  // follows is the next request.
  HttpConnection connection(served.server.port());
  connection.send(
      "POST /api/queue/clear HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n"
      "Transfer-Encoding: chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n" +
      smuggled);
  EXPECT_EQ(connection.receive().body, "{\"ok\":true}");
  EXPECT_EQ(connection.receive().header("Content-Type"), "application/json; charset=utf-8");
}

// While every place is taken, a newcomer takes the place of a client whose
// headers trickle, never that of an upload whose body keeps up with the
// lowest rate, however long the upload takes.
TEST(HttpServer, AnUploadThatKeepsUpKeepsItsPlace) {
  ScratchFolder folder;
  ServeLimits limits = waiting_limits();
  limits.stale_request_time = std::chrono::milliseconds(100);
  limits.min_bytes_per_second = 200;
  test::TestServer server(test::fresh_state(folder / "setup.json"), limits);
  // Two uploads from one device at about ten times the lowest rate.
  const std::string body = R"({"path": "de"})" + std::string(2400, ' ');
  std::vector<std::unique_ptr<HttpConnection>> uploads;
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(std::make_unique<HttpConnection>(server.port(), "127.0.0.2"));
    uploads.back()->send("POST /api/language HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 400));
  }
  for (const auto& upload : uploads) {
    senders.emplace_back([&body, socket = upload->native_handle()] {
      for (std::size_t at = 400; at < body.size(); at += 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::send(socket, body.data() + at, 100, MSG_NOSIGNAL) != 100) return;
      }
    });
  }
  std::vector<std::unique_ptr<HttpConnection>> tricklers;
  for (int i = 0; i < 2; ++i) {
    tricklers.push_back(std::make_unique<HttpConnection>(server.port(), "127.0.0.3"));
    tricklers.back()->send("GET /api/settings HTTP/1.1\r\nHo");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the tricklers are stale
  EXPECT_TRUE(served_soon(server.port(), "127.0.0.4"));
  for (std::thread& sender : senders) sender.join();
  for (const auto& upload : uploads) {
    try {
      EXPECT_EQ(upload->receive().body, "{\"lang\":\"de\"}");
    } catch (const std::runtime_error& error) {
      ADD_FAILURE() << "upload cut off: " << error.what();
    }
  }
  EXPECT_TRUE(tricklers[0]->peer_closed() || tricklers[1]->peer_closed());
}

// The folder `album` below `music`, with a cover.jpg of `bytes` (a JPEG's
// first bytes, the rest a hole).
std::filesystem::path album_with_cover(const std::filesystem::path& music, std::uint64_t bytes) {
  const std::filesystem::path album = music / "Album";
  std::filesystem::create_directories(album);
  std::ofstream(album / "cover.jpg", std::ios::binary) << std::string("\xFF\xD8\xFF\xE0", 4);
  std::filesystem::resize_file(album / "cover.jpg", bytes);
  return album;
}

// A server whose library holds one album with a 12 MiB cover: three times
// the largest send buffer that Linux gives a socket by default. Its readers
// take the reply through a small receive buffer, so that what they have read
// is what the server sees taken.
constexpr int kSmallReceiveBuffer = 16 * 1024;

struct CoverServed {
  static constexpr std::uint64_t kCoverBytes = std::uint64_t{12} << 20;
  test::StorageFolders folders;
  std::filesystem::path album = album_with_cover(folders.base / "music", kCoverBytes);
  test::TestServer server;

  explicit CoverServed(const ServeLimits& limits)
      : server(test::storage_state({folders.base / "music"}), limits) {}
};

// A reader that takes a large reply slowly, but far above the lowest rate,
// gets all of it, though its reading frees the server's send buffer (several
// MiB on loopback) too slowly for the socket to count as writable within
// the stall limit.
TEST(HttpServer, AnHonestSlowReaderGetsTheWholeReply) {
  ServeLimits limits = quick_limits();
  limits.header_time = std::chrono::seconds(1);
  CoverServed served(limits);
  const test::PacedRead read =
      test::paced_read(served.server.port(), "/api/cover?path=" + served.album.string(), 4096,
                       std::chrono::milliseconds(20), std::chrono::milliseconds(2500),
                       kSmallReceiveBuffer);
  EXPECT_EQ(read.content_length.value_or(0), CoverServed::kCoverBytes);
  EXPECT_EQ(read.body_bytes, CoverServed::kCoverBytes);
}

// A reader below the lowest rate is still cut off: after 5 s at a tenth of
// it, the reader takes what the server had sent before it stopped, and then
// the connection ends, long before the reply is whole.
TEST(HttpServer, AReaderBelowTheLowestRateIsCutOff) {
  ServeLimits limits = quick_limits();
  limits.header_time = std::chrono::seconds(1);
  limits.min_bytes_per_second = 500'000;
  CoverServed served(limits);
  const test::PacedRead read =
      test::paced_read(served.server.port(), "/api/cover?path=" + served.album.string(), 1024,
                       std::chrono::milliseconds(20), std::chrono::seconds(5),
                       kSmallReceiveBuffer);
  EXPECT_TRUE(read.ended_by_server);
  EXPECT_LT(read.body_bytes, CoverServed::kCoverBytes);
}

// An IPv6 client counts by its /64, whatever address in it a device takes;
// an IPv4 address mapped into IPv6 counts as itself.
TEST(HttpServer, ClientsCountByIpv4AddressOrIpv6Prefix) {
  auto key = [](const char* text) {
    sockaddr_storage peer{};
    if (std::string_view(text).find(':') == std::string_view::npos) {
      auto& four = reinterpret_cast<sockaddr_in&>(peer);
      four.sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, text, &four.sin_addr), 1) << text;
    } else {
      auto& six = reinterpret_cast<sockaddr_in6&>(peer);
      six.sin6_family = AF_INET6;
      EXPECT_EQ(::inet_pton(AF_INET6, text, &six.sin6_addr), 1) << text;
    }
    return client_key(peer);
  };
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff:ffff:ffff:fffe"));
  EXPECT_EQ(key("fe80::1"), key("fe80::abcd:1234"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  EXPECT_EQ(key("::ffff:192.0.2.1"), key("192.0.2.1"));
  EXPECT_NE(key("192.0.2.1"), key("192.0.2.2"));
  EXPECT_NE(key("::ffff:192.0.2.1"), key("::"));
  EXPECT_NE(key("0.0.0.0"), key("::"));
}

TEST(HttpServer, ListenerFailuresNameTheAddress) {
  Served served;
  try {
    Listener::open("127.0.0.1", served.server.port());
    ADD_FAILURE() << "bound twice";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.short_text(), "Server auf 127.0.0.1:" + std::to_string(served.server.port()) +
                                      ": Address already in use");
  }
  EXPECT_EQ(format_address("::1", 8484), "[::1]:8484");
  EXPECT_EQ(format_address("nas", 80), "nas:80");
  const Listener six = Listener::open("::1", 0);
  EXPECT_EQ(six.address_text(), "[::1]:" + std::to_string(six.port()));
}

}  // namespace
}  // namespace tessarine::server
