#pragma once
// Runs that create or remove a tap and aggregate pair take turns: without
// that, two start-system runs on the same identities remove each other's
// new objects, or both create, and a result can name objects already gone.
// One lock per identity, so runs that share either identity wait for each
// other and runs on other identities never do.

#include <chrono>
#include <optional>
#include <string>

#include "app/vocabulary.h"
#include "platform/user_lock.h"

namespace tavrin {

class IdentityLock {
 public:
  // Waits for both locks (at most `patience` for each, when given); goes on
  // unlocked where a lock cannot be had (see platform::UserLock).
  IdentityLock(const std::string& aggregateUID, const hal::Uuid& tapUUID,
               std::optional<std::chrono::milliseconds> patience = std::nullopt);

 private:
  // Every run takes the aggregate's lock first, so none can wait in a circle.
  platform::UserLock aggregate_;
  platform::UserLock tap_;
};

}  // namespace tavrin
