#include "relay/pair_keeper.h"

#include <chrono>
#include <utility>

#include "app/constants.h"
#include "app/json_line.h"
#include "coreaudio/properties.h"
#include "platform/audio_system.h"
#include "platform/clock.h"
#include "platform/main_queue.h"
#include "taps/identity_lock.h"
#include "taps/tap_commands.h"

namespace tavrin {

namespace {

constexpr std::uint64_t kLostCheckNs = 250'000'000;
// While intact, notifications carry the news; a look every second is only a backstop.
constexpr std::uint64_t kIntactCheckNs = 1'000'000'000;
// Set-up or clean-up of another run on the identities is short; one stuck must not silence us forever.
constexpr std::chrono::milliseconds kLockPatience{1000};

}  // namespace

PairKeeper::PairKeeper(Setting setting, platform::AudioEngine& engine, OutputGate& gate,
                       const MicrophonePair& pair, std::function<void(AudioObjectID, bool)> onCheck)
    : setting_(std::move(setting)),
      engine_(engine),
      gate_(gate),
      onCheck_(std::move(onCheck)),
      aggregate_(pair.aggregate),
      tap_(pair.tap) {}

void PairKeeper::start() {
  // Statuses ignored: the timer still finds what a listener would have told.
  for (const auto selector : {kAudioHardwarePropertyTapList, kAudioHardwarePropertyDevices}) {
    platform::addPropertyListener(systemObject, addr(selector), [this] { check(); });
  }
  onCheck_(aggregate_, true);
  listenToTap(tap_);
  checkTimer_ = platform::MainQueue::main().addStoppedTimer([this] { check(); });
  checkEvery(kIntactCheckNs);
  // What changed between set-up and these listeners is heard by nobody.
  check();
}

void PairKeeper::checkEvery(std::uint64_t intervalNs) {
  platform::MainQueue::main().startTimer(checkTimer_, intervalNs, intervalNs);
}

void PairKeeper::engineRestarting() { gate_.shut(); }

void PairKeeper::check() {
  const PairCheck found = checkMicrophonePair(setting_.options, setting_.uuid, setting_.mute);
  if (found.state == PairState::intact && engine_.isRunning()) {
    intact(found);
    return;
  }
  gate_.shut();
  if (found.state == PairState::intact) return;  // the engine's restart checks again
  if (!lost_) {
    lost_ = true;
    remade_ = false;
    checkEvery(kLostCheckNs);
    guardEmit(
        Json{{"event", "microphone_lost"}, {"reason", pairStateText(found.state)}, {"t_ms", msSinceStart()}});
    onCheck_(aggregate_, false);
  }
  const bool gone = found.state == PairState::tapGone || found.state == PairState::tapUnmuted ||
                    found.state == PairState::aggregateGone;
  // Without a stream of ours the audio system has no process to point a tap at.
  if (gone && found.self != kAudioObjectUnknown && engine_.isRunning()) remake(found);
}

void PairKeeper::remake(const PairCheck& found) {
  try {
    if (found.state == PairState::tapUnmuted) {
      // Muted again in place: whoever unmuted it still finds the tap it changed.
      setTapProcesses(found.tap, {found.self}, setting_.mute, TapShape{false, setting_.options.mono});
    } else {
      const IdentityLock lock(setting_.options.aggregateUID, setting_.uuid, kLockPatience);
      if (otherHolder(setting_.uuid)) return;
      const MicrophonePair pair =
          makeMicrophonePair(setting_.options, setting_.uuid, found.self, setting_.mute);
      if (setting_.options.nominalRate > 0) {
        const double rate = setting_.options.nominalRate;
        // As at set-up the rate is only asked for; a device that refuses it still records.
        platform::setPropertyData(pair.aggregate, addr(kAudioDevicePropertyNominalSampleRate), sizeof rate,
                                  &rate);
      }
    }
    remade_ = true;
  } catch (...) {
    return;  // the next check tries again
  }
  verify();
}

// Opened only on what the audio system now says, not on what was asked of it.
void PairKeeper::verify() {
  const PairCheck now = checkMicrophonePair(setting_.options, setting_.uuid, setting_.mute);
  if (now.state == PairState::intact && engine_.isRunning()) intact(now);
}

void PairKeeper::intact(const PairCheck& found) {
  tap_ = found.tap;
  listenToTap(found.tap);
  aggregate_ = found.aggregate;
  onCheck_(found.aggregate, true);
  gate_.open();
  if (!lost_) return;
  lost_ = false;
  checkEvery(kIntactCheckNs);
  guardEmit(Json{{"event", "microphone_restored"}, {"remade", remade_}, {"t_ms", msSinceStart()}});
}

void PairKeeper::listenToTap(AudioObjectID tap) {
  if (!tapsHeard_.insert(tap).second) return;
  // A tap whose mute behaviour changes may no longer keep the speakers silent.
  platform::addPropertyListener(tap, addr(kAudioTapPropertyDescription), [this] { check(); });
}

double PairKeeper::msSinceStart() const {
  return platform::roundedMs(platform::monotonicNs() - setting_.startNs);
}

}  // namespace tavrin
