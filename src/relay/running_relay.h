#pragma once
// The relay once "ready" is written: its event handlers on the main queue and
// the one way it ends, `finish`.
//
// Main queue only, except `inputEnded`, which the reader thread calls. The
// object and everything it points to live until the process exits: `finish`
// exits while the reader may still be blocked in read(2) on the ring's behalf,
// so nothing here is ever released.

#include <cstdint>
#include <set>
#include <string>

#include "app/json.h"
#include "app/options.h"
#include "app/vocabulary.h"
#include "platform/audio_engine.h"
#include "platform/main_queue.h"
#include "relay/aggregate_alive.h"
#include "relay/drain_check.h"
#include "relay/microphone_pair.h"
#include "relay/output_gate.h"
#include "relay/pair_keeper.h"
#include "relay/relay_counters.h"
#include "relay/spsc_ring.h"

namespace tavrin {

struct RelayObjects {
  SPSCRing* ring = nullptr;
  RelayCounters* counters = nullptr;
  platform::AudioEngine* engine = nullptr;
  std::uint64_t startNs = 0;
  hal::Uuid tapUUID;
  hal::TapMuteBehavior mute = hal::TapMuteBehavior::muted;
  OutputGate* gate = nullptr;
  MicrophonePair pair;
};

class RunningRelay {
 public:
  RunningRelay(const Options& options, const RelayObjects& objects);

  // Installs the SIGTERM source, the listeners, the configuration-change
  // handler and both timers; their handlers run once the main queue does.
  // Throws when a source cannot be made (std::system_error).
  void start(std::uint64_t statsIntervalNs);

  // Reader thread: standard input has ended; "stdin_eof" follows on the main queue.
  void inputEnded();

  // Ends the run: stops the engine, removes the pair when asked, writes
  // "stopped" and exits with status 0. Does nothing after the first call.
  void finish(const std::string& reason);

 private:
  Json statistics() const;
  double msSinceStart() const;
  void writeStats() const;
  void startDrainTicks();
  void drainTick();
  // A check found the pair intact with this aggregate (listened to from
  // now on), or lost.
  void pairChecked(AudioObjectID aggregate, bool intact);
  void aliveChanged(AudioObjectID aggregate);
  void listeningChanged(AudioObjectID aggregate) const;
  void configurationChanged();
  void removePair(Json& line) const;

  const Options options_;
  const RelayObjects objects_;
  platform::MainQueue::TimerId drainTimer_ = -1;
  DrainCheck drain_;
  AggregateAlive alive_;
  std::set<AudioObjectID> aggregatesHeard_;
  PairKeeper keeper_;
  bool finished_ = false;
};

}  // namespace tavrin
