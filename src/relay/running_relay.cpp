#include "relay/running_relay.h"

#include <csignal>
#include <cstdlib>

#include "app/constants.h"
#include "app/json_line.h"
#include "coreaudio/lookup.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"
#include "monitor/default_output_fields.h"
#include "platform/audio_system.h"
#include "platform/clock.h"
#include "platform/main_queue.h"
#include "relay/statistics.h"
#include "taps/identity_lock.h"
#include "taps/removal_retries.h"
#include "taps/tap_building.h"

namespace tavrin {

namespace {

constexpr std::uint64_t kDrainTickNs = 20'000'000;

}  // namespace

RunningRelay::RunningRelay(const Options& options, const RelayObjects& objects)
    : options_(options),
      objects_(objects),
      drain_(*objects.counters, *objects.ring),
      alive_(objects.pair.aggregate),
      keeper_(PairKeeper::Setting{options, objects.tapUUID, objects.mute, objects.startNs}, *objects.engine,
              *objects.gate, objects.pair,
              [this](AudioObjectID aggregate, bool intact) { pairChecked(aggregate, intact); }) {}

void RunningRelay::start(std::uint64_t statsIntervalNs) {
  auto& queue = platform::MainQueue::main();
  queue.addSignalSource(SIGTERM, [this] { finish("sigterm"); });
  // Statuses ignored: a listener that cannot be added only means fewer events.
  platform::addPropertyListener(systemObject, addr(kAudioHardwarePropertyDefaultOutputDevice),
                                [] { guardEmit(defaultOutputChangedEvent()); });
  keeper_.start();
  objects_.engine->setConfigurationChangeHandler([this] { configurationChanged(); });
  queue.addTimer(statsIntervalNs, statsIntervalNs, [this] { writeStats(); });
  drainTimer_ = queue.addStoppedTimer([this] { drainTick(); });
}

void RunningRelay::pairChecked(AudioObjectID aggregate, bool intact) {
  if (!intact) {
    alive_.lost();
    return;
  }
  alive_.intact(aggregate);
  if (!aggregatesHeard_.insert(aggregate).second) return;
  platform::addPropertyListener(aggregate, addr(kAudioDevicePropertyDeviceIsAlive),
                                [this, aggregate] { aliveChanged(aggregate); });
  platform::addPropertyListener(aggregate, addr(kAudioDevicePropertyDeviceIsRunningSomewhere),
                                [this, aggregate] { listeningChanged(aggregate); });
}

void RunningRelay::inputEnded() {
  platform::MainQueue::main().async([this] {
    Json line = statistics();
    line["event"] = "stdin_eof";
    guardEmit(line);
    startDrainTicks();
  });
}

void RunningRelay::startDrainTicks() {
  // A tick finds nothing to do until the input has ended, so the ticks start then (50 fewer
  // wake-ups a second while the relay plays), on the 20 ms grid they would have kept since the start.
  const std::uint64_t since = platform::monotonicNs() - objects_.startNs;
  platform::MainQueue::main().startTimer(drainTimer_, kDrainTickNs - since % kDrainTickNs, kDrainTickNs);
}

void RunningRelay::finish(const std::string& reason) {
  if (finished_) return;
  finished_ = true;
  // Joins the render thread; the reader may go on until exit, so the ring stays.
  objects_.engine->stop();
  Json line = statistics();
  line["event"] = "stopped";
  line["reason"] = reason;
  line["cleanup"] = options_.cleanup;
  if (options_.cleanup) removePair(line);
  exitAfterLastLine(line);
}

void RunningRelay::removePair(Json& line) const {
  const auto failure = removeWithRetries([this] {
    // A run stuck while holding the identities must not keep the pair alive.
    const IdentityLock lock(options_.aggregateUID, objects_.tapUUID, std::chrono::milliseconds(1000));
    // The pair of a relay that took the identities while ours was gone is that relay's to remove.
    if (otherHolder(objects_.tapUUID)) return;
    destroyIfExists(options_.aggregateUID, objects_.tapUUID);
  });
  if (failure) line["cleanup_error"] = *failure;
}

Json RunningRelay::statistics() const {
  return counters(*objects_.counters, *objects_.ring, objects_.engine->isRunning());
}

double RunningRelay::msSinceStart() const {
  return platform::roundedMs(platform::monotonicNs() - objects_.startNs);
}

void RunningRelay::writeStats() const {
  Json line = statistics();
  line["event"] = "stats";
  line["t_ms"] = msSinceStart();
  if (const auto listening = runningSomewhere(keeper_.aggregate())) line["listening"] = *listening;
  guardEmit(line);
}

void RunningRelay::drainTick() {
  if (drain_.tick(msSinceStart())) finish("eof");
}

void RunningRelay::aliveChanged(AudioObjectID aggregate) {
  alive_.notified(aggregate);
  keeper_.check();
}

void RunningRelay::listeningChanged(AudioObjectID aggregate) const {
  if (aggregate != keeper_.aggregate()) return;
  Json line{{"event", "listening_changed"}};
  if (const auto listening = runningSomewhere(aggregate)) line["listening"] = *listening;
  guardEmit(line);
}

void RunningRelay::configurationChanged() {
  platform::AudioEngine& engine = *objects_.engine;
  guardEmit(Json{{"event", "engine_config_change"},
                 {"engine_running", engine.isRunning()},
                 {"engine_out_rate", engine.outputFormat().sampleRate}});
  if (engine.isRunning()) return;
  // The device it opens next may be another audio system's, where no tap covers us yet.
  keeper_.engineRestarting();
  engine.prepare();
  platform::EngineError error;
  if (engine.start(&error)) {
    guardEmit(Json{{"event", "engine_restarted"}, {"ok", true}});
    keeper_.check();
  } else {
    guardEmit(Json{{"event", "engine_restarted"}, {"ok", false}, {"error", error.description}});
  }
}

}  // namespace tavrin
