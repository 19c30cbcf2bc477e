// Tags and pictures of FLAC files: libFLAC's metadata chain read through a
// source cursor.
#include <FLAC/metadata.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/tag_readers.h"

namespace tessarine::io {

namespace {

size_t flac_read(void* buffer, size_t size, size_t count, FLAC__IOHandle handle) {
  auto* cursor = static_cast<SourceCursor*>(handle);
  if (size == 0 || count == 0) return 0;
  const std::size_t wanted = size * count;
  std::size_t got = 0;
  while (got < wanted) {
    const std::int64_t n = cursor->read(static_cast<char*>(buffer) + got, wanted - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got / size;
}

int flac_seek(FLAC__IOHandle handle, FLAC__int64 offset, int whence) {
  auto* cursor = static_cast<SourceCursor*>(handle);
  const std::optional<SourceCursor::Origin> origin = SourceCursor::origin_of(whence);
  return origin && cursor->seek(offset, *origin) ? 0 : -1;
}

FLAC__int64 flac_tell(FLAC__IOHandle handle) {
  return static_cast<FLAC__int64>(static_cast<SourceCursor*>(handle)->position());
}

struct ChainDeleter {
  void operator()(FLAC__Metadata_Chain* chain) const noexcept {
    FLAC__metadata_chain_delete(chain);
  }
};
struct IteratorDeleter {
  void operator()(FLAC__Metadata_Iterator* iterator) const noexcept {
    FLAC__metadata_iterator_delete(iterator);
  }
};

}  // namespace

void read_flac_tags(const SourceFile& file, SourceTags& out) {
  std::unique_ptr<FLAC__Metadata_Chain, ChainDeleter> chain(FLAC__metadata_chain_new());
  std::unique_ptr<FLAC__Metadata_Iterator, IteratorDeleter> iterator(FLAC__metadata_iterator_new());
  if (!chain || !iterator) return;
  SourceCursor cursor(file);
  // Reading a chain takes read, seek and tell only.
  const FLAC__IOCallbacks callbacks{flac_read, nullptr, flac_seek, flac_tell, nullptr, nullptr};
  if (!FLAC__metadata_chain_read_with_callbacks(chain.get(), &cursor, callbacks)) return;
  FLAC__metadata_iterator_init(iterator.get(), chain.get());
  do {
    const FLAC__StreamMetadata* block = FLAC__metadata_iterator_get_block(iterator.get());
    if (block == nullptr) continue;
    if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
      const auto& comments = block->data.vorbis_comment;
      for (FLAC__uint32 i = 0; i < comments.num_comments; ++i) {
        const auto& entry = comments.comments[i];
        if (entry.entry == nullptr) continue;
        const std::string_view text(reinterpret_cast<const char*>(entry.entry), entry.length);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        add_source_tag(out.tags, text.substr(0, equals), text.substr(equals + 1));
      }
    } else if (block->type == FLAC__METADATA_TYPE_PICTURE) {
      const auto& p = block->data.picture;
      std::vector<std::uint8_t> data(p.data, p.data + p.data_length);
      out.pictures.push_back(
          make_picture(std::string(p.mime_type ? p.mime_type : ""), std::move(data),
                       stored_picture_type(static_cast<std::uint32_t>(p.type)), p.width, p.height));
    }
  } while (FLAC__metadata_iterator_next(iterator.get()));
}

}  // namespace tessarine::io
