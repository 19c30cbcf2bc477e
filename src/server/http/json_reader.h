// The strict JSON reader for the records of the server: request bodies of the
// API and the setup file.
//
// nlohmann::json keeps the last of two equal keys without a word and turns
// numbers beyond the double range into errors only in some paths; the records
// here need more: duplicate fields refused, unknown members skipped, missing
// fields named, values checked against the field's type and range, and every
// message with the place where it was found. So the records are read straight
// from the text by this small recursive-descent reader; nlohmann only writes.
//
// Messages (English, as JSON reader messages are) end in " at line L column C":
// L counts from 1, C is the 1-based byte column of the last byte read on that
// line (0 before the first byte), so an error about a value points at its last
// byte, a syntax error at the offending byte, an end-of-input error just past
// the text. The forms:
//   "EOF while parsing a value" (also …"an object", "a list", "a string")
//   "expected value", "expected `:`", "expected `,` or `}`", "expected `,` or `]`",
//   "key must be a string", "trailing comma", "trailing characters",
//   "invalid literal",
//   "invalid number", "number out of range", "invalid escape",
//   "lone surrogate in hex escape", "control character (\u0000-\u001F) found
//   while parsing a string", "recursion limit exceeded",
//   "invalid type: {what}, expected {expected}"   what: string "x", integer `5`,
//       floating point `1.5`, boolean `true`, null, map, sequence
//   "invalid value: integer `-1`, expected u32"
//   "unknown variant `FLAC`, expected one of `flac`, `wav`, `dsf`"
//   "missing field `output`", "duplicate field `gain`",
//   "invalid length 13, expected struct Settings with 12 elements".
// Text that is not UTF-8 is refused before parsing with the message
// "stream did not contain valid UTF-8" (no position).
//
// Adding a record: declare its fields once as a `RecordField` table (name,
// reader, Required or Defaulted) and read it with `read_record`; give it a
// `parse_json_text<Record>` specialisation when it is a request body, so that
// the router's `body_route<Record>` can read it (see request_bodies.cpp).
//
// Everything throws base::Error; nothing else escapes. Pure functions over
// their arguments, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::server {

// A reading position in one JSON text. Not thread-safe; one per parse.
class JsonCursor {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // A number as written: a non-negative integer that fits 64 bits, a negative
  // one that fits 64 bits, or anything else as a finite double.
  struct Number {
    enum class Form { Unsigned, Negative, Float };
    Form form = Form::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t negative_value = 0;
    double float_value = 0.0;
  };

  // Deepest nesting of arrays and objects, so that a megabyte of "[" cannot
  // exhaust the stack.
  static constexpr int kMaxDepth = 128;

  explicit JsonCursor(std::string_view text) : text_(text) {}

  // The kind of the next value, after white space; fails on the end of the
  // text or a byte that starts no value.
  Kind peek_kind();

  std::string read_string();
  Number read_number();
  bool read_bool();
  void read_null();
  // Reads and drops one value of any kind.
  void skip_value();

  // Objects: `begin_object`, then `next_key(n)` with the number n of members
  // read so far until it gives nothing (it reads the separating comma and the
  // closing brace), and `read_colon` before each member's value.
  void begin_object();
  std::optional<std::string> next_key(std::size_t members_read);
  void read_colon();

  // Arrays: `begin_array`, then `next_element(n)` with the number n of
  // elements read so far until it gives false; the caller reads each element.
  void begin_array();
  bool next_element(std::size_t elements_read);

  // Only white space may follow.
  void expect_end();

  // Fails with "invalid type: {what the next value is}, expected {expected}";
  // the value is read first, so the position points at it.
  [[noreturn]] void invalid_type(std::string_view expected);

  // Fails at the last byte read.
  [[noreturn]] void fail(std::string_view message) const;

 private:
  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  // Fails at the next byte (or just past the end).
  [[noreturn]] void fail_at_next(std::string_view message);
  [[noreturn]] void fail_at_end(std::string_view message);
  void enter();
  void leave() { --depth_; }
  char32_t read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;  // next byte to read
  int depth_ = 0;
};

// Value readers: each reads one value at the cursor or fails with the type or
// range error naming what the field expects.
std::string read_text(JsonCursor& in);                    // expected "a string"
std::uint32_t read_u32(JsonCursor& in);                   // expected "u32"
std::uint64_t read_u64(JsonCursor& in);                   // expected "u64"
double read_f64(JsonCursor& in);                          // any number; expected "f64"
bool read_flag(JsonCursor& in);                           // expected "a boolean"
std::vector<std::string> read_text_list(JsonCursor& in);  // expected "a sequence"

// An enumeration: a string naming one of `names`, or an object with one
// member named so whose value is null. Gives the index into `names`.
std::size_t read_variant(JsonCursor& in, std::span<const std::string_view> names);

// `null` gives nothing, any other value is read by `reader`.
template <class T>
std::optional<T> read_optional(JsonCursor& in, T (*reader)(JsonCursor&)) {
  if (in.peek_kind() == JsonCursor::Kind::Null) {
    in.read_null();
    return std::nullopt;
  }
  return reader(in);
}

enum class FieldPresence { Required, Defaulted };
enum class ArrayForm { Accepted, Refused };

// One field of a record: its JSON name, the reader that stores its value into
// the record, and what a missing field means (Defaulted keeps the value the
// record had before reading).
template <class Record>
struct RecordField {
  std::string_view name;
  void (*read)(JsonCursor&, Record&);
  FieldPresence presence = FieldPresence::Required;
};

// The shape of a record without its readers (for the shared loop below).
struct FieldInfo {
  std::string_view name;
  FieldPresence presence;
};

// The loop shared by every record: an object whose known members are read
// once each by `read_field(index)` (unknown members skipped, duplicates and
// missing required ones refused, in declared order), or, when the array form
// is accepted, an array of values in declared order. `expected` names the
// record in type errors ("struct Settings").
void read_record_fields(JsonCursor& in, std::string_view expected,
                        std::span<const FieldInfo> fields, ArrayForm array_form,
                        const std::function<void(std::size_t)>& read_field);

// Reads a record into `record`, whose values stand for the missing Defaulted
// fields.
template <class Record>
void read_record(JsonCursor& in, std::string_view expected,
                 std::span<const RecordField<Record>> fields, ArrayForm array_form,
                 Record& record) {
  std::vector<FieldInfo> shape;
  shape.reserve(fields.size());
  for (const RecordField<Record>& field : fields) shape.push_back({field.name, field.presence});
  read_record_fields(in, expected, shape, array_form,
                     [&](std::size_t index) { fields[index].read(in, record); });
}

// Refuses text that is not UTF-8 ("stream did not contain valid UTF-8").
void check_utf8(std::string_view text);

// Reads a whole text as one value of `reader`; only white space may follow.
// The text must be UTF-8.
template <class T>
T read_whole_text(std::string_view text, T (*reader)(JsonCursor&)) {
  check_utf8(text);
  JsonCursor in(text);
  T value = reader(in);
  in.expect_end();
  return value;
}

// The whole-text reader of a request body record; one specialisation per
// record (request_bodies.h, settings_json.h, setup_file.h).
template <class Record>
Record parse_json_text(std::string_view text);

}  // namespace tessarine::server
