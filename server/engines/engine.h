#pragma once
// What stands behind the server's model: the simulated machine, or a real
// audio system the model mirrors. Every engine fills the whole contract, so
// the server serves each the same way and never asks which one it has. The
// server calls every method on its one thread; an engine never blocks it
// while it serves: a call that must wait on the audio system leaves a ticket,
// settled later from the engine's events or bounds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/vocabulary.h"

namespace audio_server {

class EngineStreams;
class PropertyWriter;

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
  // Whether the model is the whole audio system: `ctl` edits it, and what a
  // server loaded is what it holds when idle.
  virtual bool simulated() const = 0;

  // A descriptor the server polls for the engine; -1 when there is none.
  virtual int fd() const = 0;
  // The descriptor is readable (or may be): handle what arrived.
  // False when the audio system is lost; error() then says why.
  virtual bool dispatch() = 0;
  virtual std::string error() const = 0;
  // Milliseconds the server may sleep before catchUp() has something due; -1: no limit.
  virtual int wakeWithinMs() const = 0;
  // The server has handled what woke it (requests, audio, descriptors): do
  // what became due, and end the streams that cannot go on.
  virtual void catchUp() = 0;

  // A client's call may have changed taps or aggregates: realise them before it hears back.
  virtual void realise() = 0;
  // Right after a client's call and realise(): what its answer waits on, if anything.
  virtual std::optional<Ticket> takeWait() = 0;
  // The waits that have ended, each once.
  virtual std::vector<Settled> takeSettled() = 0;
  // Ends the waits whose bound has passed; the server calls it after every wakeup.
  virtual void checkBounds() = 0;
  // The nearest bound of a wait; none while nothing waits.
  virtual std::optional<std::chrono::steady_clock::time_point> nextBound() const = 0;
  // Carries clients' writes out to the audio system; null when they change the model itself.
  virtual PropertyWriter* writer() = 0;
  // Clients' streams, with the traffic they have for their owners.
  virtual EngineStreams& streams() = 0;
};

}  // namespace audio_server
