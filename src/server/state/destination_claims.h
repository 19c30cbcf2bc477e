// The destinations that copies in this process are writing.
//
// Two writers of one destination (a background copy and the worker's
// archiving, or two archivings) must not fail on each other's temporary
// file: the second waits until the first is done. `DestinationClaims` is the
// registry they share; the server keeps one in its state (`AppState::claims`)
// and hands it to every copy through `CopyOptions::claims`. Its lock is a
// leaf, held only to look at and change the set; a claim waits on its
// condition variable, never under another lock. Thread-safe.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

namespace tessarine::server {

class DestinationClaims {
 public:
  DestinationClaims() = default;
  DestinationClaims(const DestinationClaims&) = delete;
  DestinationClaims& operator=(const DestinationClaims&) = delete;

 private:
  friend class DestinationClaim;
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string> claimed_;  // lexically normal paths; guarded by mutex_
};

// Marks a destination as being written for the life of the object; waits while
// another claim on the same destination (same lexically normal path) exists.
class DestinationClaim {
 public:
  DestinationClaim(DestinationClaims& claims, const std::filesystem::path& destination);
  ~DestinationClaim();
  DestinationClaim(const DestinationClaim&) = delete;
  DestinationClaim& operator=(const DestinationClaim&) = delete;

 private:
  DestinationClaims& claims_;
  std::string key_;
};

}  // namespace tessarine::server
