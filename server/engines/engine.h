#pragma once
// What stands behind the server's model: the simulated machine, or a real
// audio system the model mirrors. The server calls every method on its one
// thread; an engine never blocks it without a bound.

#include <memory>
#include <string>
#include <string_view>

namespace audio_server {

class Machine;
class EngineStreams;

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
