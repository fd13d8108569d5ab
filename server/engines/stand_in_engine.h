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
#include "server/engines/engine.h"
#include "server/engines/pipewire_presence.h"

namespace audio_server {

class StandInEngine final : public Engine {
 public:
  // Nothing is watched when no runtime directory is named: plain sim then.
  explicit StandInEngine(std::optional<PipeWireSocket> socket);

  std::string_view name() const override { return "sim"; }
  bool simulated() const override { return true; }
  int fd() const override { return events_.get(); }
  bool dispatch() override;
  std::string error() const override { return error_; }

 private:
  void arm(std::chrono::milliseconds in);

  std::optional<PipeWireSocket> socket_;
  std::optional<DirectoryWatch> directory_;
  posix::UniqueFd timer_;
  posix::UniqueFd events_;  // an epoll set of the two
  std::string error_;
};

}  // namespace audio_server
