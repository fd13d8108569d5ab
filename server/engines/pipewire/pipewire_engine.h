#pragma once
// The pipewire engine: the model mirrors a PipeWire daemon, and clients'
// writes of defaults, rate, mute and volume go to PipeWire. A write answers
// once PipeWire has handled it and the mirror shows the result, or once a
// bound has passed; the model then reports what PipeWire reports. Nothing
// here waits for PipeWire while the server runs: its done events move on
// what clients wait for.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "server/engines/engine.h"
#include "server/engines/pipewire/client_waits.h"
#include "server/engines/pipewire/model_mirror.h"
#include "server/engines/pipewire/pipewire_connection.h"
#include "server/engines/pipewire/realised_taps.h"
#include "server/engines/pipewire/stream_bridge.h"
#include "server/model/machine.h"

namespace audio_server::pw {

// A daemon answers a connection within `bound` (which is closed again); *error says why not.
bool daemonAnswers(std::chrono::milliseconds bound, std::string* error);

class PipeWireEngine final : public Engine, public PropertyWriter {
 public:
  // Null with *error set when the library cannot be loaded or no daemon answers within `bound`.
  // `recordPath`: where the streams its taps take off their sinks are kept (none when empty).
  static std::unique_ptr<PipeWireEngine> open(Machine& machine, std::chrono::milliseconds bound,
                                              const std::string& recordPath, std::string* error);
  ~PipeWireEngine() override;
  PipeWireEngine(const PipeWireEngine&) = delete;
  PipeWireEngine& operator=(const PipeWireEngine&) = delete;

  std::string_view name() const override { return "pipewire"; }
  bool simulated() const override { return false; }
  int fd() const override { return connection_->fd(); }
  bool dispatch() override;
  void realise() override;
  PropertyWriter* writer() override { return this; }
  std::optional<Ticket> takeWait() override;
  std::vector<Settled> takeSettled() override { return waits_.takeSettled(); }
  void checkBounds() override { advance(false); }
  std::optional<std::chrono::steady_clock::time_point> nextBound() const override;
  std::string error() const override { return connection_->lostReason(); }
  // PipeWire's own cycle drives the streams: nothing waits on the server's clock.
  int wakeWithinMs() const override { return -1; }
  void catchUp() override {}
  EngineStreams& streams() override { return *streams_; }

  OSStatus write(AudioObjectID object, const AudioObjectPropertyAddress& address,
                 std::string_view data) override;
  OSStatus admitAggregate(std::string_view uid) const override;

 private:
  PipeWireEngine(const Library& library, Machine& machine, std::unique_ptr<Connection> connection,
                 const std::string& recordPath);
  // The model follows the graph when it has changed, and streams that cannot go on end;
  // whether the graph had changed.
  bool follow();
  // The mirror, told which nodes realise the server's aggregates.
  void applyMirror();
  // Moves on the realising passes and the clients' waits; `changed`: the graph has.
  void advance(bool changed);
  // Brings taps and aggregates in line and, when that sent something, syncs: the next pass
  // follows the done. The passes end when one sends nothing, or after kRealisePasses.
  void nextPass();
  // Processes the server played for, until they end: as on the simulated
  // machine, one object per process however often its streams stop and start.
  std::set<pid_t> keptProcesses() const;
  // The node behind a model device, while it exists.
  const NodeState* nodeOf(AudioObjectID device, std::uint32_t* id = nullptr) const;
  OSStatus setDefault(std::uint32_t selector, AudioObjectID device);
  OSStatus setRate(double rate);
  OSStatus setMute(AudioObjectID device, bool mute);
  OSStatus setVolume(AudioObjectID device, float scalar);
  // After a change was sent: the call waits for the done, then for the mirror to show it.
  OSStatus settle(std::function<bool()> shown);

  Machine& machine_;
  std::unique_ptr<Connection> connection_;
  ModelMirror mirror_;
  std::unique_ptr<RealisedTaps> taps_;
  std::unique_ptr<StreamBridge> streams_;
  std::uint64_t followed_ = 0;  // the graph's generation the mirror shows
  struct Pass {
    int seq = -1;
    std::chrono::steady_clock::time_point bound;
  };
  std::optional<Pass> pass_;  // the realising pass whose done is awaited
  int passes_ = 0;            // passes since a client's call last set them off
  ClientWaits waits_;
};

}  // namespace audio_server::pw
