#pragma once
// Clients that come while the server is still choosing its engine. They are
// accepted and held unanswered; one held for kHoldBound is hung up on, before
// the helper's own 3 s wait runs out: a helper that sees the connection close
// tries again at once (a call that times out would make it keep quiet for
// another 3 s), so a client is answered soon after the engine is there.

#include <chrono>
#include <cstddef>
#include <vector>

#include "posix/unique_fd.h"
#include "server/engines/engine_choice.h"

namespace audio_server {

inline constexpr std::chrono::milliseconds kHoldBound{2000};
inline constexpr std::size_t kMaxHeld = 128;

class WaitingRoom final : public EngineWait {
 public:
  explicit WaitingRoom(int listenFd) : listenFd_(listenFd) {}

  void pause(int fd, std::chrono::milliseconds most) override;
  // The clients still held, oldest first, for the server to answer.
  std::vector<posix::UniqueFd> release();

 private:
  struct Held {
    posix::UniqueFd fd;
    std::chrono::steady_clock::time_point since;
  };
  void acceptAll();
  void hangUpOnOld();

  int listenFd_;
  std::vector<Held> held_;
  bool starved_ = false;  // no descriptor for another: wait for one to be hung up on
};

}  // namespace audio_server
