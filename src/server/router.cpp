/*
 * Answers each request from a fixed table of method and path, after host and origin checks, and
 * turns the handler's Reply variant into an HttpReply. `answer_request` calls `routed_reply`,
 * which splits the target, refuses unknown hosts, accepts only GET and POST, and finds the first
 * matching row. It then checks a POST's Origin against Host, runs the handler and converts errors
 * into 400 JSON replies. A 400 reply is then marked to close the connection.
 */
#include "server/router.h"

#include <exception>

#include "base/ascii.h"
#include "base/assert.h"
#include "base/messages.h"
#include "io/utf8.h"
#include "server/http/allowed_hosts.h"
#include "server/http/page.h"
#include "server/http/request_bodies.h"
#include "server/jobs/queue.h"
#include "server/jobs/status.h"
#include "server/library/archive_routes.h"
#include "server/library/browse.h"
#include "server/library/covers.h"
#include "server/library/dirs.h"
#include "server/library/library.h"
#include "server/library/listings.h"
#include "server/library/ramdisk.h"
#include "server/setup/settings_api.h"
#include "server/setup/settings_json.h"
#include "server/setup/setup_api.h"
#include "server/setup/setup_file.h"

namespace tessarine::server {
namespace {

// Content type of every reply built by send_json.
constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// Built once, on the first call, as a function-local static; the search is linear, so with
// duplicate rows the first wins.
const std::vector<Route>& table() {
  static const std::vector<Route> routes = {
      {"GET", "/", page_route()},
      {"GET", "/index.html", page_route()},
      {"GET", "/api/setup", plain_route([](const SharedState& s) { return setup_reply(*s); })},
      {"GET", "/api/settings",
       plain_route([](const SharedState& s) { return settings_reply(*s); })},
      {"POST", "/api/setup", body_route<Setup>(apply_setup)},
      {"POST", "/api/settings",
       body_route<engine::Settings>([](const SharedState& s, const engine::Settings& settings) {
         return store_settings(*s, settings);
       })},
      {"POST", "/api/language", body_route<PathBody>([](const SharedState& s, const PathBody& r) {
         return set_language(*s, r);
       })},
      {"GET", "/api/browse",
       query_route("path", [](const SharedState& s, std::string_view path) {
         return browse_reply(*s, path);
       })},
      {"GET", "/api/search",
       query_route("q", [](const SharedState& s, std::string_view q) { return search_reply(*s, q); })},
      {"GET", "/api/cover",
       image_route("path", [](const SharedState& s, std::string_view path) {
         return cover_reply(*s, path);
       })},
      {"GET", "/api/dirs",
       query_route("path", [](const SharedState&, std::string_view path) { return dirs_reply(path); })},
      // The listings' walks end when their client has gone.
      {"GET", "/api/output",
       Handler([](const SharedState& s, const RouteInput& input) -> Reply {
         return list_output(*s, input.client_gone);
       })},
      {"GET", "/api/archive",
       Handler([](const SharedState& s, const RouteInput& input) -> Reply {
         return list_archive(*s, input.client_gone);
       })},
      {"GET", "/api/ramdisk", plain_route([](const SharedState&) { return ramdisk_status(); })},
      {"GET", "/api/status",
       Handler([](const SharedState& s, const RouteInput&) -> Reply {
         // The status text is sent as JsonText, so no json value is built here.
         return JsonText{status_text(*s)};
       })},
      {"POST", "/api/queue", body_route<Enqueue>([](const SharedState& s, const Enqueue& r) {
         return enqueue_route(*s, r);
       })},
      {"POST", "/api/queue/remove",
       query_route("id", [](const SharedState& s, std::string_view id) {
         return remove_route(*s, id);
       })},
      {"POST", "/api/queue/clear", plain_route([](const SharedState& s) { return clear_route(*s); })},
      {"POST", "/api/quiet",
       query_route("on", [](const SharedState& s, std::string_view on) {
         return quiet_route(*s, on);
       })},
      // POST "/api/quit" has no row: the page cannot end the server here.
      {"POST", "/api/output/delete",
       body_route<PathBody>([](const SharedState& s, const PathBody& r) {
         return delete_output_entry(*s, r.path);
       })},
      {"POST", "/api/archive/save",
       body_route<PathBody>([](const SharedState& s, const PathBody& r) {
         return archive_save(s, r.path);
       })},
      {"POST", "/api/archive/load",
       body_route<PathBody>([](const SharedState& s, const PathBody& r) {
         return archive_load(s, r.path);
       })},
      {"POST", "/api/ramdisk",
       body_route<RamDiskRequest>([](const SharedState&, const RamDiskRequest& r) -> nlohmann::json {
         // create_ramdisk is [[noreturn]], so the lambda never returns a value; its error becomes
         // the 400 reply.
         create_ramdisk(r);
       })},
      // The output folder is asked for before the body is read.
      {"POST", "/api/ramdisk/remove",
       Handler([](const SharedState& s, const RouteInput& input) -> Reply {
         const std::optional<std::filesystem::path> output = try_setup_output(*s);
         // Like create_ramdisk, remove_ramdisk only throws, and its message becomes the reply.
         remove_ramdisk(output, read_json_body<RemoveRequest>(input));
       })},
  };
  return routes;
}

// The token characters of the HTTP standard, allowed in header names.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Status 404 with an empty body and no headers.
HttpReply not_found() {
  HttpReply reply;
  reply.status = 404;
  reply.body = std::string();
  return reply;
}

HttpReply page_reply() {
  // Compressed once, on the first request that asks for it.
  static const auto kept = std::make_shared<const KeptText>(std::string(page_text()));
  HttpReply reply;
  reply.headers = {make_header("Content-Type", "text/html; charset=utf-8"),
                   make_header("Cache-Control", "no-store")};
  // The plain body is set on every call, and the kept part at offset 0 shares the compressed form
  // among replies.
  reply.body = page_text();
  reply.kept = {KeptPart{0, kept}};
  return reply;
}

HttpReply image_reply(const ImageReply& image) {
  // A missing image gives 204 only when the route asked for it with "missing=204"; otherwise it
  // gives 404.
  if (!image.image && image.missing_status == 204) {
    HttpReply reply;
    reply.status = 204;
    reply.body = std::string();
    return reply;
  }
  if (!image.image) return not_found();
  HttpReply reply;
  reply.headers = {make_header("Content-Type", image.image->mime),
                   make_header("Cache-Control", "max-age=86400")};
  reply.body = image.image->data;
  return reply;
}

// A refusal before any route: JSON for the API, a short plain text for the
// page (a browser shows it as it stands).
HttpReply refused_request(std::string_view path, unsigned status, const base::Error& error) {
  HttpReply reply;
  // The path prefix alone decides the form, since no route has been chosen yet.
  if (path.starts_with("/api/")) {
    reply = send_json(error);
  } else {
    reply.headers = {make_header("Content-Type", "text/plain; charset=utf-8"),
                     make_header("Cache-Control", "no-store"),
                     make_header("X-Content-Type-Options", "nosniff")};
    reply.body = error.short_text() + "\n";
  }
  // Set after send_json, which sets 400, so 403 takes effect for the host refusal.
  reply.status = status;
  return reply;
}

// Every request must name an allowed host (allowed_hosts.h): a request
// without Host gets 400, one for another name 403 (which closes the
// connection like every 400).
std::optional<HttpReply> refused_host(const AllowedHosts& allowed, const RequestView& request,
                                      std::string_view path) {
  if (!request.host) {
    return refused_request(path, 400,
                           base::Error(base::tr("Anfrage ohne Host-Kopfzeile abgelehnt",
                                                "request without a Host header refused")));
  }
  if (allowed.allows(*request.host)) return std::nullopt;
  HttpReply reply = refused_request(
      path, 403,
      base::Error(base::tr("Anfrage an unbekannten Namen abgelehnt: {} (weitere Namen erlaubt "
                           "--allow-host)",
                           "request for an unknown name refused: {} (--allow-host allows more "
                           "names)",
                           io::utf8_lossy(*request.host))));
  // A 400 is closed later by answer_request, so only this 403 needs its own Close.
  reply.after = AfterReply::Close;
  return reply;
}

// A 403 JSON refusal; unlike the host refusal, it leaves the connection's fate unchanged.
HttpReply refused_origin(std::string_view origin) {
  HttpReply reply = send_json(
      base::Error(base::tr("Anfrage einer fremden Seite abgelehnt: {}",
                           "request from another site refused: {}", io::utf8_lossy(origin))));
  reply.status = 403;
  return reply;
}

}  // namespace

const std::vector<Route>& route_table() { return table(); }

unsigned missing_image_status(const QueryMap& query) {
  // Any other value, or none, gives 404.
  return query_value(query, "missing") == "204" ? 204 : 404;
}

Handler page_route() {
  return [](const SharedState&, const RouteInput&) -> Reply { return PageReply{}; };
}

Handler not_found_route() {
  return [](const SharedState&, const RouteInput&) -> Reply { return NotFoundReply{}; };
}

// Checks that the name is non-empty and made only of token characters, and that each value byte is
// printable or a tab and not DEL. Bytes from 0x80 upward pass. A value holding "\r\n" fails
// base::ensure.
Header make_header(std::string_view name, std::string_view value) {
  bool valid = !name.empty();
  for (const char c : name) valid = valid && is_token_char(c);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    valid = valid && (byte >= 0x20 || byte == '\t') && byte != 0x7F;
  }
  base::ensure(valid, "valid header");
  return Header{std::string(name), std::string(value)};
}

HttpReply send_json(ComposedBody text) {
  HttpReply reply;
  reply.headers = {make_header("Content-Type", kJsonType),
                   make_header("Cache-Control", "no-store")};
  reply.body = std::move(text.text);
  reply.kept = std::move(text.kept);
  return reply;
}

HttpReply send_json(const nlohmann::json& value) {
  return send_json(ComposedBody{json_text(value), {}});
}

// The body is {"error": short text} with status 400, which answer_request turns into a closed
// connection.
HttpReply send_json(const base::Error& error) {
  HttpReply reply = send_json(nlohmann::json{{"error", error.short_text()}});
  reply.status = 400;
  return reply;
}

bool same_origin(std::string_view origin, std::string_view host) {
  const std::size_t separator = origin.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, separator);
  unsigned default_port = 0;
  if (base::equals_ignoring_ascii_case(scheme, "http")) {
    default_port = 80;
  } else if (base::equals_ignoring_ascii_case(scheme, "https")) {
    default_port = 443;
  } else {
    return false;
  }
  const std::optional<HostPort> from = split_host_port(origin.substr(separator + 3));
  const std::optional<HostPort> to = split_host_port(host);
  if (!from || !to) return false;
  return base::equals_ignoring_ascii_case(from->host, to->host) &&
         from->port.value_or(default_port) == to->port.value_or(default_port);
}

namespace {

// The reply of the route table, before the connection's fate is decided.
HttpReply routed_reply(const SharedState& state, const RequestView& request) {
  const SplitTarget target = split_target(request.target);
  // The host check comes first, so even an unknown path or method is refused for a foreign host.
  if (auto refusal = refused_host(state->allowed_hosts, request, target.path)) return *refusal;
  const QueryMap query = parse_query(target.query);
  // Other methods get 404, not 405, just like an unknown path.
  if (request.method != "GET" && request.method != "POST") return not_found();
  const Route* route = nullptr;
  for (const Route& row : table()) {
    if (row.method == request.method && row.path == target.path) {
      route = &row;
      break;
    }
  }
  if (route == nullptr) return not_found();
  // Only a POST that carries Origin is checked. A POST without Origin, and every GET, pass on.
  if (request.method == "POST" && request.origin &&
      !(request.host && same_origin(*request.origin, *request.host))) {
    return refused_origin(*request.origin);
  }
  Reply reply;
  try {
    reply = route->handler(state, RouteInput{query, request.body, request.client_gone});
  } catch (const base::Error& error) {
    return send_json(error);
  } catch (const base::InternalError&) {
    throw;
  } catch (const std::exception& error) {
    // A failure outside the system's errors (memory, a library's own
    // exception) is still this request's failure, not the server's.
    return send_json(base::Error(error.what()));
  }
  // Each variant has its own sender; a NotFoundReply, or any other alternative, ends in 404.
  if (const auto* value = std::get_if<nlohmann::json>(&reply)) return send_json(*value);
  if (auto* text = std::get_if<JsonText>(&reply)) return send_json(std::move(text->body));
  if (std::holds_alternative<PageReply>(reply)) return page_reply();
  if (const auto* image = std::get_if<ImageReply>(&reply)) return image_reply(*image);
  return not_found();
}

}  // namespace

HttpReply answer_request(const SharedState& state, const RequestView& request) {
  HttpReply reply = routed_reply(state, request);
  // Every 400, from a refusal or from a handler's error, closes the connection after the reply.
  if (reply.status == 400) reply.after = AfterReply::Close;
  return reply;
}

}  // namespace tessarine::server
