#pragma once
// The simulated machine `auto` settled for because PipeWire did not answer.
// It watches where PipeWire's socket appears and, once a daemon answers,
// reports the audio system lost: the server ends, its clients see the
// connection close, and the server the helper starts next takes pipewire.
// What it held (taps, aggregates) goes with it, as with any server's end.

#include <chrono>
#include <optional>
#include <string>

#include "posix/unique_fd.h"
#include "server/engines/pipewire_presence.h"
#include "server/engines/sim/sim_engine.h"

namespace audio_server {

class StandInEngine final : public SimEngine {
 public:
  // Nothing is watched when no runtime directory is named: plain sim then.
  StandInEngine(Machine& machine, std::optional<PipeWireSocket> socket);

  // The simulated machine's clocks and the watch, as one epoll set.
  int fd() const override { return events_ ? events_.get() : SimEngine::fd(); }
  bool dispatch() override;
  std::string error() const override { return error_; }

 private:
  void arm(std::chrono::milliseconds in);
  // The timer or the directory woke the set, not only the clocks.
  bool watchFired() const;

  std::optional<PipeWireSocket> socket_;
  std::optional<DirectoryWatch> directory_;
  posix::UniqueFd timer_;
  posix::UniqueFd events_;  // an epoll set of the two and the clocks
  std::string error_;
};

}  // namespace audio_server
