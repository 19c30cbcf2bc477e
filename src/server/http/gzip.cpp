#include "server/http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>

#include "base/assert.h"

namespace tessarine::server {

namespace {

// No file name, no time stamp, "Unix" as the system (RFC 1952, 2.3).
constexpr std::array<unsigned char, 10> kGzipHeader = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
constexpr int kRawDeflateWindowBits = -15;  // negative: no zlib or gzip wrapper
constexpr int kMemoryLevel = 8;             // zlib's default
// zlib counts bytes in `uInt`; longer runs go in slices of this size.
constexpr std::size_t kMaxSliceBytes = std::size_t{1} << 30;
// Room beyond deflateBound for the markers of a flush.
constexpr std::size_t kFlushMarginBytes = 64;

// One raw deflate stream, ended on destruction.
class Deflater {
 public:
  Deflater() {
    const int result = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED,
                                    kRawDeflateWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    base::ensure(result == Z_OK, "zlib deflate");
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses `input` onto `out`, ending with `flush`: Z_SYNC_FLUSH or
  // Z_FULL_FLUSH end on a byte boundary (the full flush also forgets the
  // input, so what follows never refers back to it); Z_FINISH writes the
  // final block.
  void run(std::string_view input, int flush, std::string& out) {
    do {
      const std::size_t slice = std::min(input.size(), kMaxSliceBytes);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream_.avail_in = static_cast<uInt>(slice);
      input.remove_prefix(slice);
      drain(input.empty() ? flush : Z_NO_FLUSH, out);
    } while (!input.empty());
  }

 private:
  // Calls deflate until it has taken all input and, for `flush`, written
  // everything that mode asks for.
  void drain(int flush, std::string& out) {
    while (true) {
      const std::size_t used = out.size();
      const std::size_t room =
          std::min<std::size_t>(deflateBound(&stream_, stream_.avail_in) + kFlushMarginBytes,
                                kMaxSliceBytes);
      out.resize(used + room);
      stream_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      stream_.avail_out = static_cast<uInt>(room);
      const int result = deflate(&stream_, flush);
      out.resize(used + room - stream_.avail_out);
      // Z_BUF_ERROR only says that a call made no progress; the loop goes on
      // with more room.
      base::ensure(result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR,
                   "zlib deflate");
      const bool done = flush == Z_FINISH ? result == Z_STREAM_END
                                          : stream_.avail_out != 0 && stream_.avail_in == 0;
      if (done) return;
    }
  }

  z_stream stream_{};
};

std::uint32_t crc32_of(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

void append_le32(std::string& out, std::uint64_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out += static_cast<char>((value >> shift) & 0xFF);
  }
}

}  // namespace

DeflatePiece deflate_piece(std::string_view text) {
  DeflatePiece piece;
  piece.size = text.size();
  piece.crc = crc32_of(0, text);
  if (text.empty()) return piece;
  Deflater deflater;
  deflater.run(text, Z_SYNC_FLUSH, piece.bytes);
  return piece;
}

const DeflatePiece& KeptText::deflated() const {
  std::call_once(made_, [this] { piece_ = deflate_piece(text_); });
  return piece_;
}

std::string gzip(std::string_view body, std::span<const KeptPart> kept) {
  std::string out(kGzipHeader.begin(), kGzipHeader.end());
  Deflater fresh;
  std::uint32_t crc = 0;
  std::size_t at = 0;
  for (const KeptPart& part : kept) {
    const std::size_t length = part.text->text().size();
    base::ensure(part.offset >= at && part.offset <= body.size() &&
                     length <= body.size() - part.offset,
                 "kept parts lie in order inside the body");
    const std::string_view run = body.substr(at, part.offset - at);
    if (!run.empty()) {
      fresh.run(run, Z_FULL_FLUSH, out);
      crc = crc32_of(crc, run);
    }
    const DeflatePiece& piece = part.text->deflated();
    out += piece.bytes;
    crc = static_cast<std::uint32_t>(
        crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.size)));
    at = part.offset + length;
  }
  const std::string_view rest = body.substr(at);
  fresh.run(rest, Z_FINISH, out);
  crc = crc32_of(crc, rest);
  append_le32(out, crc);
  append_le32(out, body.size());  // ISIZE: the length modulo 2^32
  return out;
}

}  // namespace tessarine::server
