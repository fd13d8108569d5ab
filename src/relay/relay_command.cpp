#include "relay/relay_command.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "app/constants.h"
#include "app/helper_error.h"
#include "app/json_line.h"
#include "coreaudio/lookup.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"
#include "platform/audio_engine.h"
#include "platform/clock.h"
#include "platform/main_queue.h"
#include "platform/wait_budget.h"
#include "relay/microphone_pair.h"
#include "relay/output_gate.h"
#include "relay/render_callback.h"
#include "relay/run_parameters.h"
#include "relay/running_relay.h"
#include "relay/stdin_reader.h"
#include "taps/identity_lock.h"
#include "taps/tap_building.h"
#include "taps/tap_commands.h"

namespace tavrin {

namespace {

// Points an existing tap at this process alone. Every other process's audio
// must stay out of the microphone, so the tap also becomes non-exclusive, and
// its channel layout follows --mono as it would for a new tap.
std::optional<MicrophonePair> adopt(const Options& options, const hal::Uuid& uuid, AudioObjectID self,
                                    hal::TapMuteBehavior mute, std::string& reason) {
  const std::vector<AudioObjectID> taps = findTaps(uuid);
  if (taps.empty()) {
    reason = "missing";
    return std::nullopt;
  }
  const std::vector<AudioObjectID> aggregates = findAggregates(options.aggregateUID);
  if (aggregates.empty()) {
    reason = "missing";
    return std::nullopt;
  }
  try {
    setTapProcesses(taps.front(), {self}, mute, TapShape{false, options.mono});
  } catch (const HelperError& error) {
    reason = error.op();
    return std::nullopt;
  }
  return MicrophonePair{taps.front(), aggregates.front(), true, {}};
}

// Steps after the engine started: any failure stops it and removes whatever
// carries the identities, adopted or not. A refusal removes nothing: the
// pair belongs to the relay that holds it.
MicrophonePair tapAndAggregate(const Options& options, const hal::Uuid& uuid, hal::TapMuteBehavior mute,
                               platform::AudioEngine& engine) {
  bool refused = false;
  try {
    if (otherHolder(uuid)) {
      refused = true;
      throw heldByAnother();
    }
    const std::int32_t pid = ::getpid();
    const AudioObjectID self = processObject(pid);
    if (self == kAudioObjectUnknown) throw HelperError::noProcess({pid});
    std::string reason;
    if (options.adopt) {
      if (auto adopted = adopt(options, uuid, self, mute, reason)) return *adopted;
    }
    MicrophonePair pair = makeMicrophonePair(options, uuid, self, mute);
    pair.adoptFailed = reason;
    return pair;
  } catch (...) {
    engine.stop();
    if (refused) throw;
    try {
      destroyIfExists(options.aggregateUID, uuid);
    } catch (...) {
      // Whatever the clean-up meets, the error that brought us here is the one to report.
    }
    throw;
  }
}

// A set-up step after the pair exists failed: the engine stops, and a pair
// this run made is removed (an adopted one stays for its owner).
void abandon(const Options& options, const hal::Uuid& uuid, const MicrophonePair& pair,
             platform::AudioEngine& engine) {
  engine.stop();
  if (pair.adopted) return;
  try {
    destroyIfExists(options.aggregateUID, uuid);
  } catch (const std::exception&) {
    // Reported is the step that failed; a later run removes what is left.
  }
}

void setNominalRate(const Options& options, const hal::Uuid& uuid, const MicrophonePair& pair,
                    platform::AudioEngine& engine) {
  const double rate = options.nominalRate;
  const OSStatus status = platform::setPropertyData(
      pair.aggregate, addr(kAudioDevicePropertyNominalSampleRate), sizeof rate, &rate);
  if (status == 0) return;
  abandon(options, uuid, pair, engine);
  throw HelperError::osStatus("set_nominal_rate", status);
}

// The identities' lock for set-up; a run that cannot have it stops its engine first.
IdentityLock lockIdentities(const Options& options, const hal::Uuid& uuid, platform::AudioEngine& engine) {
  try {
    return IdentityLock(options.aggregateUID, uuid);
  } catch (...) {
    engine.stop();
    throw;
  }
}

Json readyEvent(const Options& options, const hal::Uuid& uuid, const RunParameters& params,
                const MicrophonePair& pair, std::uint64_t engineNs, std::uint64_t startNs,
                const platform::AudioEngine& engine) {
  TapFormat format;
  try {
    format = tapFormat(pair.tap);
  } catch (const HelperError&) {
    format = TapFormat{};  // reported as rate 0 and 0 channels; the run goes on
  }
  const AudioObjectID output = defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);

  Json ready{{"event", "ready"},
             {"pid", ::getpid()},
             {"adopted", pair.adopted},
             {"aggregateUID", options.aggregateUID},
             {"tapUUID", uuid.text()},
             {"tap_sample_rate", format.rate},
             {"tap_channels", format.channels},
             {"engine_out_rate", engine.outputFormat().sampleRate},
             {"rate", params.rate},
             {"prebuffer_ms", options.prebufferMs},
             {"t_engine_ms", platform::roundedMs(engineNs)},
             {"mute", static_cast<std::int64_t>(params.muteMode)}};
  if (options.adopt && !pair.adopted) ready["adopt_failed"] = pair.adoptFailed;
  if (const auto rate = nominalRate(pair.aggregate)) ready["aggregateNominalRate"] = *rate;
  if (const auto name = readString(output, kAudioObjectPropertyName)) ready["out_device_name"] = *name;
  if (const auto listening = runningSomewhere(pair.aggregate)) ready["listening"] = *listening;
  ready["t_total_ms"] = platform::roundedMs(platform::monotonicNs() - startNs);
  return ready;
}

}  // namespace

void cmdRelay(const Options& options) {
  if (!options.mic && !options.idsGiven) throw HelperError::badArgs("relay needs --mic (or explicit ids)");
  const hal::Uuid uuid = tapUUID(options);
  const RunParameters params = runParameters(options);

  // The run's shared objects live until exit: the reader may still use them
  // while the process ends.
  auto* ring = SPSCRing::create(params.ringRequest).release();
  if (ring == nullptr) throw HelperError::badArgs("--ring-ms is too large");
  auto* counters = new RelayCounters();
  auto* renderState = new RenderState();
  // Shut until a tap of ours covers this process.
  auto* gate = new OutputGate();

  for (const int signo : {SIGPIPE, SIGINT, SIGHUP, SIGTERM}) ::signal(signo, SIG_IGN);

  const std::uint64_t startNs = platform::monotonicNs();
  platform::AudioEngine* engine = platform::AudioEngine::create().release();
  if (!engine->setSource(params.rate,
                         RenderCallback(*renderState, *ring, params.prebufferFrames, *counters, *gate))) {
    throw HelperError::badArgs("bad --rate");
  }
  engine->prepare();
  platform::EngineError startError;
  if (!engine->start(&startError)) {
    throw HelperError::engine(startError.description + " code=" + std::to_string(startError.code));
  }
  const std::uint64_t engineNs = platform::monotonicNs() - startNs;

  // Silence makes this an audio-producing process the audio system can name.
  std::this_thread::sleep_for(std::chrono::nanoseconds(params.preSilenceNs));

  MicrophonePair pair;
  {
    // Other runs on the same identities wait while this one removes and creates.
    const IdentityLock lock = lockIdentities(options, uuid, *engine);
    pair = tapAndAggregate(options, uuid, params.muteMode, *engine);
    if (options.nominalRate > 0) setNominalRate(options, uuid, pair, *engine);
  }
  gate->open();

  auto* relay = new RunningRelay(
      options, RelayObjects{ring, counters, engine, startNs, uuid, params.muteMode, gate, pair});
  // Every source and listener is made before "ready", so a process short of
  // descriptors fails here, with an error line and its pair removed, rather
  // than after "ready". Until here a SIGTERM finds it ignored and is
  // discarded; the SIGTERM source blocks it, so one sent as soon as the host
  // reads "ready" stays pending for that source.
  try {
    relay->start(static_cast<std::uint64_t>(params.statsIntervalNs));
  } catch (...) {
    abandon(options, uuid, pair, *engine);
    throw;
  }
  const Json ready = readyEvent(options, uuid, params, pair, engineNs, startNs, *engine);
  // From "ready" on, each call is bounded on its own: the run has no end to budget for.
  platform::unlimitWaiting();
  guardEmit(ready);

  try {
    startReaderThread(std::make_unique<StdinReader>(STDIN_FILENO, *ring, *counters, params.driftLimitFrames,
                                                    [relay] { relay->inputEnded(); }))
        .detach();
    platform::MainQueue::main().run();
  } catch (...) {
    // After "ready" the run ends as every run does: pair removed, "stopped" written.
    relay->finish("error");
  }
  std::exit(0);  // not reached: finish exits
}

}  // namespace tavrin
