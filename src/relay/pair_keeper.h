#pragma once
// Keeps the relay's tap and aggregate for as long as the relay runs, and the
// host's audio off the speakers whenever they are not there.
//
// The pair can vanish under a running relay: the audio system restarts with
// none of it, a helper removes it, or its tap stops muting. The gate is shut
// the moment a check finds the pair not intact ("microphone_lost"); once the
// engine plays again and no other relay holds the identities, the pair is
// made anew and the gate opens only after a check finds it covering this
// process ("microphone_restored"). A pair another live relay holds is left
// alone: this relay stays silent until that one is gone.
//
// Main queue only. Lives until the process exits.

#include <cstdint>
#include <functional>
#include <set>

#include "app/options.h"
#include "app/vocabulary.h"
#include "platform/audio_engine.h"
#include "platform/main_queue.h"
#include "relay/microphone_pair.h"
#include "relay/output_gate.h"

namespace tavrin {

class PairKeeper {
 public:
  struct Setting {
    Options options;
    hal::Uuid uuid;
    hal::TapMuteBehavior mute = hal::TapMuteBehavior::muted;
    std::uint64_t startNs = 0;
  };
  // `pair` is what set-up made or adopted, intact and with the gate open.
  // onCheck runs with the aggregate each time a check finds the pair intact
  // (true), and once from `start` with set-up's; and with the one in use when
  // a check finds the pair lost (false).
  PairKeeper(Setting setting, platform::AudioEngine& engine, OutputGate& gate, const MicrophonePair& pair,
             std::function<void(AudioObjectID, bool)> onCheck);

  // Listens to the tap list, the device list and the tap, and checks again
  // on a timer while the pair is lost (and now and then while it is not).
  void start();

  // Looks at the pair now: shuts the gate when it is not intact, makes it
  // again when it can, opens the gate when it is intact.
  void check();

  // The engine is about to open a stream again: silent until a check passes.
  void engineRestarting();

  // The aggregate the relay uses now (its listeners' lines are about it).
  AudioObjectID aggregate() const { return aggregate_; }

 private:
  void remake(const PairCheck& found);
  void verify();
  void intact(const PairCheck& found);
  void listenToTap(AudioObjectID tap);
  // Checks on the timer every intervalNs from now on.
  void checkEvery(std::uint64_t intervalNs);
  double msSinceStart() const;

  const Setting setting_;
  platform::AudioEngine& engine_;
  OutputGate& gate_;
  std::function<void(AudioObjectID, bool)> onCheck_;
  AudioObjectID aggregate_;
  AudioObjectID tap_;
  bool lost_ = false;
  bool remade_ = false;  // the pair this loss ends with is one this relay made
  platform::MainQueue::TimerId checkTimer_ = -1;
  std::set<AudioObjectID> tapsHeard_;
};

}  // namespace tavrin
