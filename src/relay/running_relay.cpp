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
#include "taps/removal_retries.h"

namespace tavrin {

namespace {

constexpr std::uint64_t kDrainTickNs = 20'000'000;

}  // namespace

RunningRelay::RunningRelay(const Options& options, const RelayObjects& objects)
    : options_(options), objects_(objects), drain_(*objects.counters, *objects.ring) {}

void RunningRelay::start(std::uint64_t statsIntervalNs) {
  auto& queue = platform::MainQueue::main();
  queue.addSignalSource(SIGTERM, [this] { finish("sigterm"); });
  // Statuses ignored: a listener that cannot be added only means fewer events.
  platform::addPropertyListener(systemObject, addr(kAudioHardwarePropertyDefaultOutputDevice),
                                [] { guardEmit(defaultOutputChangedEvent()); });
  platform::addPropertyListener(objects_.aggregate, addr(kAudioDevicePropertyDeviceIsAlive),
                                [this] { aliveChanged(); });
  platform::addPropertyListener(objects_.aggregate, addr(kAudioDevicePropertyDeviceIsRunningSomewhere),
                                [this] { listeningChanged(); });
  objects_.engine->setConfigurationChangeHandler([this] { configurationChanged(); });
  queue.addTimer(statsIntervalNs, statsIntervalNs, [this] { writeStats(); });
  queue.addTimer(kDrainTickNs, kDrainTickNs, [this] { drainTick(); });
}

void RunningRelay::inputEnded() {
  platform::MainQueue::main().async([this] {
    Json line = statistics();
    line["event"] = "stdin_eof";
    guardEmit(line);
  });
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
  if (options_.cleanup) {
    if (const auto failure = removePairWithRetries(options_.aggregateUID, objects_.tapUUID)) {
      line["cleanup_error"] = *failure;
    }
  }
  exitAfterLastLine(line);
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
  if (const auto listening = runningSomewhere(objects_.aggregate)) line["listening"] = *listening;
  guardEmit(line);
}

void RunningRelay::drainTick() {
  if (drain_.tick(msSinceStart())) finish("eof");
}

void RunningRelay::aliveChanged() const {
  const auto alive =
      readScalar<std::uint32_t>(objects_.aggregate, addr(kAudioDevicePropertyDeviceIsAlive), 0);
  guardEmit(Json{{"event", "aggregate_alive_changed"}, {"alive", alive.value_or(0) != 0}});
}

void RunningRelay::listeningChanged() const {
  Json line{{"event", "listening_changed"}};
  if (const auto listening = runningSomewhere(objects_.aggregate)) line["listening"] = *listening;
  guardEmit(line);
}

void RunningRelay::configurationChanged() const {
  platform::AudioEngine& engine = *objects_.engine;
  guardEmit(Json{{"event", "engine_config_change"},
                 {"engine_running", engine.isRunning()},
                 {"engine_out_rate", engine.outputFormat().sampleRate}});
  if (engine.isRunning()) return;
  engine.prepare();
  platform::EngineError error;
  if (engine.start(&error)) {
    guardEmit(Json{{"event", "engine_restarted"}, {"ok", true}});
  } else {
    guardEmit(Json{{"event", "engine_restarted"}, {"ok", false}, {"error", error.description}});
  }
}

}  // namespace tavrin
