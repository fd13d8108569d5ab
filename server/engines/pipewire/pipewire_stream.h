#pragma once
// One pw_stream of the server's connection, in float32 at a fixed rate and
// channel count. Its process callback runs on the loop the server iterates,
// so the handler may touch the server's state freely; or, for a realTime
// stream, on PipeWire's data thread (as module-loopback's do), where the
// handler touches only what is its own and never waits. Destroying the
// stream waits for a callback under way. It asks no latency of its own: the
// graph keeps its quantum.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "server/engines/pipewire/pipewire_library.h"

namespace audio_server::pw {

class PipeWireStream {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    // A player's next frames, interleaved; `out` is zeroed.
    virtual void fill(float* out, std::uint32_t frames) = 0;
    // A recorder's captured frames, interleaved.
    virtual void take(const float* in, std::uint32_t frames) = 0;
    // PipeWire gave up on the stream.
    virtual void failed() = 0;
  };

  struct Settings {
    bool play = true;
    double rate = 48000;
    std::uint32_t channels = 2;
    std::string target;                // node.name; empty: the session manager picks (and follows the default)
    bool captureSink = false;          // record what the target sink plays
    pid_t pid = 0;                     // the process the stream plays or records for
    std::string name;                  // node.name of the stream
    bool realTime = false;             // fill/take on PipeWire's data thread
  };

  // Null when PipeWire refuses the stream.
  static std::unique_ptr<PipeWireStream> open(const Library& library, pw_core* core, const Settings& settings,
                                              Handler& handler);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  struct Hooks;  // the listener and its callbacks

 private:
  PipeWireStream(const Library& library, Handler& handler);

  const Library& library_;
  std::unique_ptr<Hooks> hooks_;
};

// The file name of the process's executable ("" when it cannot be read).
std::string executableName(pid_t pid);

}  // namespace audio_server::pw
