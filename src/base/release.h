// Giving a vector's memory back at once.
//
// `clear()` keeps a vector's capacity; the conversion frees each channel's
// samples as soon as a stage is done with them, so that the next stage's
// memory fits beside what is left. Thread safety: as the vector's own.
#pragma once

#include <vector>

namespace tessarine::base {

// Empties `values` and frees its storage (capacity 0 afterwards).
template <class T>
void release(std::vector<T>& values) {
  std::vector<T>().swap(values);
}

}  // namespace tessarine::base
