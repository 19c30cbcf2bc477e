/*
 * A claim puts its lexically normal path into the shared set, waiting on the condition variable
 * while that key is present. Its destructor removes the key and wakes every waiter, each
 * rechecking its own path.
 */
#include "server/state/destination_claims.h"

namespace tessarine::server {

DestinationClaim::DestinationClaim(DestinationClaims& claims,
                                   const std::filesystem::path& destination)
    : claims_(claims), key_(destination.lexically_normal().native()) {
  std::unique_lock lock(claims_.mutex_);
  claims_.released_.wait(lock, [&] { return !claims_.claimed_.contains(key_); });
  claims_.claimed_.insert(key_);
}

DestinationClaim::~DestinationClaim() {
  {
    const std::lock_guard lock(claims_.mutex_);
    claims_.claimed_.erase(key_);
  }
  claims_.released_.notify_all();
}

}  // namespace tessarine::server
