// The small JSON records that requests carry in their bodies.
//
// Each is read by the strict record reader (json_reader.h) from a whole body
// text: an object (unknown members ignored, duplicates and missing fields
// refused) or an array of the values in field order. The router reads them for
// the routes declared with `body_route<Record>` (router.h); a handler can also
// call `parse_json_text<Record>(text)` itself. Thread-safe, pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/json_reader.h"

namespace tessarine::server {

// The one-field body {"path": …}: a path (archive and RAM-disk routes) or,
// for the language route, a language code. Type errors name it "struct
// PathReq", the name the wire has always shown.
struct PathBody {
  std::string path;
  bool operator==(const PathBody&) const = default;
};

// The RAM disk to remove.
struct RemoveRequest {
  std::string path;
  bool operator==(const RemoveRequest&) const = default;
};

// A RAM disk to create: its size in GB of 2^30 bytes and its name. Type
// errors name it "struct Request", as the wire has always shown.
struct RamDiskRequest {
  std::uint64_t gb = 0;
  std::string name;
  bool operator==(const RamDiskRequest&) const = default;
};

// The library paths (folders or tracks) to queue.
struct Enqueue {
  std::vector<std::string> paths;
  bool operator==(const Enqueue&) const = default;
};

template <>
PathBody parse_json_text<PathBody>(std::string_view text);
template <>
RemoveRequest parse_json_text<RemoveRequest>(std::string_view text);
template <>
RamDiskRequest parse_json_text<RamDiskRequest>(std::string_view text);
template <>
Enqueue parse_json_text<Enqueue>(std::string_view text);

}  // namespace tessarine::server
