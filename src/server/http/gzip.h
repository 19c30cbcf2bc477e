// gzip bodies (RFC 1952) through zlib, with texts that the server keeps
// between requests compressed once.
//
// A reply body may hold texts that the server keeps and sends again and
// again: the page, the status reply's queue (queue_text.h). A `KeptText`
// carries its own compressed form, a `DeflatePiece`, made on first use and
// kept with it. `gzip` compresses only the bytes of a body around its kept
// parts and lays their pieces in between: each run of fresh bytes is
// compressed with a full flush (nothing after it refers back to it) and
// each piece was compressed by a stream of its own (it refers to nothing
// before it), so the joined stream is valid deflate data, and the CRC-32 of
// the whole body is combined from those of its runs. The result decompresses
// to exactly the body's bytes.
//
// Compression level: zlib's default (6) for everything; on a 2000-job status
// queue it took 2.1 ms against 4.4 ms for level 9, for a result 10 % larger.
//
// Failure: exhausted memory throws std::bad_alloc; anything else zlib
// refuses is an internal error ("zlib deflate"). `KeptText` is thread-safe
// (its piece is made once, the other callers wait for it); the other
// functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine::server {

// Raw deflate data (no header, no trailer, no final block) of `size` bytes
// whose CRC-32 is `crc`; it ends on a byte boundary and refers to no data
// before it, so it can stand anywhere in a deflate stream.
struct DeflatePiece {
  std::string bytes;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

DeflatePiece deflate_piece(std::string_view text);

// A text the server keeps between requests, with its deflate piece.
class KeptText {
 public:
  explicit KeptText(std::string text) : text_(std::move(text)) {}
  KeptText(const KeptText&) = delete;
  KeptText& operator=(const KeptText&) = delete;

  std::string_view text() const { return text_; }

  // Made on the first call and kept; a failed call leaves it to the next.
  const DeflatePiece& deflated() const;

 private:
  std::string text_;
  mutable std::once_flag made_;
  mutable DeflatePiece piece_;
};

// A kept text that stands in a body at byte `offset`.
struct KeptPart {
  std::size_t offset = 0;
  std::shared_ptr<const KeptText> text;
};

// A body put together from fresh bytes and kept texts; `kept` lists where
// the kept texts stand, in order.
struct ComposedBody {
  std::string text;
  std::vector<KeptPart> kept;

  void append(std::string_view fresh) { text += fresh; }
  void append(std::shared_ptr<const KeptText> part) {
    const std::size_t offset = text.size();
    text += part->text();
    kept.push_back(KeptPart{offset, std::move(part)});
  }
};

// One gzip member of `body`. `kept` lists, in order and without overlap,
// where kept texts stand in `body` (each part's bytes must be exactly its
// text's: a ComposedBody makes sure of that); their pieces are used as they
// are. An unordered or outlying part is an internal error.
std::string gzip(std::string_view body, std::span<const KeptPart> kept = {});

}  // namespace tessarine::server
