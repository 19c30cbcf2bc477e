// The router: one HTTP request in, exactly one reply out.
//
// `answer_request` dispatches on the method and the exact path (the raw
// target up to its first "?", byte for byte) to one row of the route table;
// GET and POST have routes, every other method and every path without a row
// gets the 404 reply (status 404, empty body). The query map is decoded for
// every request (query.h). Before anything else, a request without a Host
// header gets 400 and one whose Host names no allowed host
// (`AppState::allowed_hosts`, allowed_hosts.h) 403, with a JSON error for
// paths below "/api/" and a short plain text for the others, so that no page
// under a name that a DNS answer switched to this server's address reaches
// it. A POST whose Origin header names another host or port than its Host
// header is refused with 403 before its handler runs, so that no web page
// the user happens to open can drive the API. Every 400 and the 403 for an
// unknown Host close the connection (AfterReply::Close): a client whose
// request could not be taken starts again on a fresh one, and a page that
// keeps sending refused requests holds no connection by it.
//
// A handler gets the shared state and its decoded input and returns a Reply:
//   - a JSON value: 200, compact, keys in byte order, non-finite numbers as
//     null, invalid UTF-8 replaced;
//   - JsonText: the same, already written as text, which may hold texts the
//     server keeps between requests (the status reply's queue, gzip.h);
//   - PageReply: 200 with the embedded page (page.h);
//   - NotFoundReply: the 404 reply;
//   - ImageReply: 200 with the picture's bytes, its MIME type as Content-Type
//     and Cache-Control "max-age=86400"; no picture gives the 404 reply, or
//     204 No Content (empty, no headers) when the query has "missing=204".
//     A browser logs every image answered 404 as an error, so the page asks
//     with that key; callers without it get the 404 as before.
// A handler that throws base::Error gets 400 with {"error": the error's chain
// joined by ": "}; a body that cannot be read as the route's record likewise
// (the handler is not called). base::InternalError is not caught here: it
// ends the connection's thread (http_server.h). JSON replies carry
// Content-Type "application/json; charset=utf-8" and Cache-Control "no-store".
//
// Adding a route is one row in `route_table()` (router.cpp), made with one of
// the makers below, e.g.
//   {"GET",  "/api/browse", query_route("path", browse_reply)},        // fn(state, value)
//   {"GET",  "/api/output", plain_route(list_output)},                 // fn(state)
//   {"POST", "/api/queue",  body_route<Enqueue>(enqueue_route)},       // fn(state, record)
//   {"GET",  "/api/cover",  image_route("path", cover_route)},         // fn(state, value) →
//   optional<CoverImage>
//   {"POST", "/api/quiet",  Handler([](const SharedState& s, const RouteInput& in) -> Reply { …
//   })},
// where the functions take `const SharedState&` and return nlohmann::json
// (or throw base::Error). A query value is the empty text when the key is
// absent. A body record needs a `parse_json_text<Record>` (json_reader.h;
// request_bodies.h has PathBody, RemoveRequest, RamDiskRequest and Enqueue).
//
// Thread-safe: the table is built once and only read; handlers take the locks
// of the records they touch.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "server/http/gzip.h"
#include "server/http/json_reader.h"
#include "server/http/query.h"
#include "server/state/app_state.h"
#include "server/state/cover_cache.h"
#include "server/state/text.h"

namespace tessarine::server {

struct PageReply {};
struct NotFoundReply {};
struct ImageReply {
  std::optional<CoverImage> image;
  unsigned missing_status = 404;  // the status of the answer "no picture": 404 or 204
};
struct JsonText {
  ComposedBody body;
};
using Reply = std::variant<nlohmann::json, JsonText, PageReply, NotFoundReply, ImageReply>;

// True once the client of a request has gone (closed or reset its
// connection): a walk for its reply may end, nobody reads the reply.
using ClientGone = std::function<bool()>;

// The decoded inputs of one request.
struct RouteInput {
  const QueryMap& query;
  std::string_view body;  // the first MiB of the body, not yet checked
  ClientGone client_gone = {};
};

using Handler = std::function<Reply(const SharedState&, const RouteInput&)>;

struct Route {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;    // compared byte for byte
  Handler handler;
};

// The rows, in no particular order (each method and path once).
const std::vector<Route>& route_table();

Handler page_route();
Handler not_found_route();

template <class F>
Handler plain_route(F fn) {
  return [fn](const SharedState& state, const RouteInput&) -> Reply {
    return Reply(std::in_place_type<nlohmann::json>, fn(state));
  };
}

template <class F>
Handler query_route(std::string_view key, F fn) {
  return [key, fn](const SharedState& state, const RouteInput& input) -> Reply {
    return Reply(std::in_place_type<nlohmann::json>, fn(state, query_value(input.query, key)));
  };
}

// The request body read as `Record` (json_reader.h); its error is the
// request's 400.
template <class Record>
Record read_json_body(const RouteInput& input) {
  return parse_json_text<Record>(input.body);
}

template <class Record, class F>
Handler body_route(F fn) {
  return [fn](const SharedState& state, const RouteInput& input) -> Reply {
    return Reply(std::in_place_type<nlohmann::json>, fn(state, read_json_body<Record>(input)));
  };
}

// 204 when the query value "missing" is exactly "204", else 404.
unsigned missing_image_status(const QueryMap& query);

template <class F>
Handler image_route(std::string_view key, F fn) {
  return [key, fn](const SharedState& state, const RouteInput& input) -> Reply {
    return ImageReply{fn(state, query_value(input.query, key)), missing_image_status(input.query)};
  };
}

// One header line. `make_header` refuses (InternalError "valid header") a
// name that is not an HTTP token or a value with a control character.
struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
Header make_header(std::string_view name, std::string_view value);

// A request as the router sees it.
struct RequestView {
  std::string_view method;
  std::string_view target;                 // exactly as sent
  std::optional<std::string_view> origin;  // the Origin header, when present
  std::optional<std::string_view> host;    // the Host header, when present
  std::string_view body;                   // the body cut at 1 MiB
  ClientGone client_gone = {};             // none: the client is taken as present
};

// What becomes of the connection after a reply: kept open for the client's
// next request (when the client asks for that), or closed.
enum class AfterReply { KeepOpen, Close };

// The reply to send. `body` is owned text, the embedded page, or a picture's
// bytes shared with the cover cache (never copied for a reply); `kept` says
// where texts that the server keeps stand in it, so that their compressed
// form is used as it is (compression.h).
struct HttpReply {
  unsigned status = 200;
  std::vector<Header> headers;
  std::variant<std::string, std::string_view, SharedBytes> body;
  std::vector<KeptPart> kept;
  AfterReply after = AfterReply::KeepOpen;
  std::string_view body_bytes() const {
    if (const auto* text = std::get_if<std::string>(&body)) return *text;
    if (const auto* bytes = std::get_if<SharedBytes>(&body)) {
      return {reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()};
    }
    return std::get<std::string_view>(body);
  }
};

HttpReply answer_request(const SharedState& state, const RequestView& request);

// The JSON reply of a value (200) or of an error (400 {"error": …}).
HttpReply send_json(const nlohmann::json& value);
HttpReply send_json(ComposedBody text);
HttpReply send_json(const base::Error& error);

// True when `origin` ("scheme://host[:port]") names the host and port of the
// Host header `host` ("host[:port]"); a Host header without a port stands for
// the default port of the origin's scheme. Host names compare without regard
// to ASCII case.
bool same_origin(std::string_view origin, std::string_view host);

}  // namespace tessarine::server
