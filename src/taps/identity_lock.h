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
  // For a run that removes or creates: waits for both locks out of the
  // command's waiting budget (platform/wait_budget.h). A lock still held by
  // another run when the budget is spent fails the run as an audio system
  // that does not answer fails its first removal ('stop'); a lock location
  // that cannot be used (another user's directory) throws its problem: the
  // run never goes on unlocked.
  IdentityLock(const std::string& aggregateUID, const hal::Uuid& tapUUID);

  // For a last clean-up (the host is gone, the relay ends): waits at most
  // `patience` and goes on without a lock it could not have. Removing the
  // pair matters more than taking turns.
  IdentityLock(const std::string& aggregateUID, const hal::Uuid& tapUUID, std::chrono::milliseconds patience);

 private:
  IdentityLock(const std::string& aggregateUID, const hal::Uuid& tapUUID,
               std::optional<std::chrono::steady_clock::time_point> until);

  std::optional<std::chrono::steady_clock::time_point> until_;
  // Every run takes the aggregate's lock first, so none can wait in a circle.
  platform::UserLock aggregate_;
  platform::UserLock tap_;
};

}  // namespace tavrin
