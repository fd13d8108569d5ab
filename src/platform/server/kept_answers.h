#pragma once
#ifndef TAVRIN_SERVER_BACKEND_INTERNALS
#error "a header of the server backend, private to src/platform/server/ and its tests"
#endif
// Answers of reads asked ahead in one trip, each served once, in the order
// kept, to the thread that asked for them, and to no read after a write.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "server/protocol/wire.h"

namespace platform {

class KeptAnswers {
 public:
  // Drops what was kept; later answers are for the calling thread.
  void start();
  // `read` as the single call would be sent.
  void keep(const audio_server::wire::Request& read, audio_server::wire::Response answer);
  // The kept answer to `request` when it is a read of the starting thread;
  // any other call drops them all, as it may change what they say.
  std::optional<audio_server::wire::Response> take(const audio_server::wire::Request& request);
  void drop();

 private:
  using Key = std::tuple<std::uint16_t, hal::AudioObjectID, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t>;
  static Key keyOf(const audio_server::wire::Request& request);

  std::mutex mutex_;
  std::thread::id reader_;
  std::multimap<Key, audio_server::wire::Response> answers_;
};

}  // namespace platform
