#pragma once
// What stands behind the server's model: the simulated machine, or a real
// audio system the model mirrors. The server calls every method on its one
// thread; an engine never blocks it while it serves: a call that must wait on
// the audio system leaves a ticket, settled later from the engine's events or
// bounds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/vocabulary.h"

namespace audio_server {

class Machine;
class EngineStreams;

// A client's call whose answer waits on the audio system; the server holds
// that client's answer (and its next calls) until the engine settles it.
using Ticket = std::uint64_t;

struct Settled {
  Ticket ticket = 0;
  // What the call answers instead of the status it had; none: that status stands.
  std::optional<OSStatus> status;
};

class Engine {
 public:
  virtual ~Engine() = default;

  // "sim" or "pipewire", as `serve` and `ctl state` name it.
  virtual std::string_view name() const = 0;
  // Whether the server's own clocks, streams, taps and `ctl` edits make the audio.
  virtual bool simulated() const = 0;
  // A descriptor the server polls for the engine; -1 when there is none.
  virtual int fd() const { return -1; }
  // The descriptor is readable: mirror what arrived into the machine.
  // False when the audio system is lost; error() then says why.
  virtual bool dispatch() { return true; }
  virtual std::string error() const { return {}; }
  // A client's call may have changed taps or aggregates: realise them before it hears back.
  virtual void realise() {}
  // Right after a client's call and realise(): what its answer waits on, if anything.
  virtual std::optional<Ticket> takeWait() { return std::nullopt; }
  // The waits that have ended, each once.
  virtual std::vector<Settled> takeSettled() { return {}; }
  // Ends the waits whose bound has passed; the server calls it after every wakeup.
  virtual void checkBounds() {}
  // The nearest bound of a wait; none while nothing waits.
  virtual std::optional<std::chrono::steady_clock::time_point> nextBound() const { return std::nullopt; }
  // Streams the engine realises itself (it keeps them); null when the
  // server's router makes them on the model.
  virtual EngineStreams* streams() const { return nullptr; }
};

// The simulated machine: the model is the whole audio system.
class SimEngine final : public Engine {
 public:
  std::string_view name() const override { return "sim"; }
  bool simulated() const override { return true; }
};

}  // namespace audio_server
