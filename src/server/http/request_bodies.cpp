/*
 * Gives each request body record its field table and its parse_json_text specialisation. read_body
 * checks the UTF-8, fills a default-constructed record from either the object or the array form,
 * and then allows only white space after it.
 */
#include "server/http/request_bodies.h"

#include <array>

namespace tessarine::server {
namespace {

// Reads one whole body as `Record` with the given fields and record name.
template <class Record, std::size_t N>
Record read_body(std::string_view text, std::string_view expected,
                 const std::array<RecordField<Record>, N>& fields) {
  check_utf8(text);
  JsonCursor in(text);
  // No field in these tables sets a presence, so every field is Required and a default value never
  // survives a successful read.
  Record record;
  read_record<Record>(in, expected, fields, ArrayForm::Accepted, record);
  in.expect_end();
  return record;
}

constexpr std::array<RecordField<PathBody>, 1> kPathBodyFields{{
    {"path", [](JsonCursor& in, PathBody& r) { r.path = read_text(in); }},
}};

constexpr std::array<RecordField<RemoveRequest>, 1> kRemoveRequestFields{{
    {"path", [](JsonCursor& in, RemoveRequest& r) { r.path = read_text(in); }},
}};

// The table order is also the order of values in the array form, as [gb, name].
constexpr std::array<RecordField<RamDiskRequest>, 2> kRamDiskRequestFields{{
    {"gb", [](JsonCursor& in, RamDiskRequest& r) { r.gb = read_u64(in); }},
    {"name", [](JsonCursor& in, RamDiskRequest& r) { r.name = read_text(in); }},
}};

constexpr std::array<RecordField<Enqueue>, 1> kEnqueueFields{{
    {"paths", [](JsonCursor& in, Enqueue& r) { r.paths = read_text_list(in); }},
}};

}  // namespace

template <>
PathBody parse_json_text<PathBody>(std::string_view text) {
  return read_body(text, "struct PathReq", kPathBodyFields);
}

template <>
RemoveRequest parse_json_text<RemoveRequest>(std::string_view text) {
  return read_body(text, "struct RemoveRequest", kRemoveRequestFields);
}

template <>
RamDiskRequest parse_json_text<RamDiskRequest>(std::string_view text) {
  // This text is the record name that type errors show to clients, so changing it changes the
  // messages on the wire.
  return read_body(text, "struct Request", kRamDiskRequestFields);
}

template <>
Enqueue parse_json_text<Enqueue>(std::string_view text) {
  return read_body(text, "struct Enqueue", kEnqueueFields);
}

}  // namespace tessarine::server
