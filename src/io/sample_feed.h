// Samples that a producer is still making while a writer reads them.
//
// A writer that is handed a `SampleFeed` asks it before it reads: the FLAC
// writer in frames of every channel (io/write.h), the DSF writer in bytes of
// every channel (io/dsf.h). Thread-safe: a writer may ask from several
// threads at once.
#pragma once

#include <cstdint>

namespace tessarine::io {

class SampleFeed {
 public:
  virtual ~SampleFeed() = default;
  // Returns once units [0, count) of every channel are final. Throws when
  // the producer stopped before (it failed, or it was cancelled); every other
  // call, waiting or later, throws then too, and the writer passes the
  // exception on.
  virtual void wait_for(std::uint64_t count) = 0;
};

}  // namespace tessarine::io
