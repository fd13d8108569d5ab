#include "server/engines/pipewire/pipewire_engine.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "server/engines/pipewire/graph_mapping.h"
#include "server/model/object_params.h"
#include "server/model/property.h"

namespace audio_server::pw {

namespace {

using std::chrono::milliseconds;

// A local daemon answers a roundtrip in well under a millisecond; the bound only keeps a hung
// daemon from holding the server. The session manager then needs a few milliseconds to follow
// a configured default.
constexpr milliseconds kRoundtripBound{1000};
constexpr milliseconds kSettleBound{500};
// The server is ending: a daemon that does not answer soon is not waited for.
constexpr milliseconds kReleaseBound{250};
// A pass makes nodes, the next links their ports once PipeWire has made them.
constexpr int kRealisePasses = 4;

std::string rateText(double rate) { return std::to_string(std::llround(rate)); }

}  // namespace

bool daemonAnswers(milliseconds bound, std::string* error) {
  const Library* library = loadLibrary(error);
  return library != nullptr && Connection::open(*library, bound, error) != nullptr;
}

std::unique_ptr<PipeWireEngine> PipeWireEngine::open(Machine& machine, milliseconds bound,
                                                     const std::string& recordPath, std::string* error) {
  const Library* library = loadLibrary(error);
  if (library == nullptr) return nullptr;
  auto connection = Connection::open(*library, bound, error);
  if (!connection) return nullptr;
  return std::unique_ptr<PipeWireEngine>(
      new PipeWireEngine(*library, machine, std::move(connection), recordPath));
}

PipeWireEngine::PipeWireEngine(const Library& library, Machine& machine,
                               std::unique_ptr<Connection> connection, const std::string& recordPath)
    : machine_(machine),
      connection_(std::move(connection)),
      mirror_(machine),
      taps_(std::make_unique<RealisedTaps>(recordPath)),
      streams_(std::make_unique<StreamBridge>(library, *connection_, machine)) {
  if (taps_->putBack(*connection_)) connection_->roundtrip(kRoundtripBound);
  mirror_.apply(connection_->graph());
  streams_->onPlayerEnded([this] { follow(); });
}

PipeWireEngine::~PipeWireEngine() {
  // The streams go before the connection they were made on.
  streams_.reset();
  // Recorders of our sources end before the sources go, which needs the daemon to have seen it:
  // else the session manager moves them to the default source as the connection closes.
  if (!connection_->lost() && taps_->release(*connection_)) connection_->roundtrip(kReleaseBound);
  // What is left of the taps (lingering links) are proxies of the connection: they go before it,
  // and it takes its bound proxies, core, context and loop last.
  taps_.reset();
  connection_.reset();
}

void PipeWireEngine::follow() {
  applyMirror();
  streams_->check();
}

void PipeWireEngine::applyMirror() {
  mirror_.apply(connection_->graph(), keptProcesses(), taps_->aggregateNodes(connection_->graph()));
}

bool PipeWireEngine::dispatch() {
  const bool alive = connection_->dispatch();
  follow();
  if (alive) realise();
  return alive;
}

void PipeWireEngine::realise() {
  for (int pass = 0; pass < kRealisePasses && !connection_->lost(); ++pass) {
    if (!taps_->apply(machine_, *connection_)) return;
    // What was sent is in the graph before the server goes on (and before a client hears back).
    connection_->roundtrip(kRoundtripBound);
    applyMirror();
  }
}

std::set<pid_t> PipeWireEngine::keptProcesses() const {
  const auto pids = streams_->playerPIDs();
  return {pids.begin(), pids.end()};
}

const NodeState* PipeWireEngine::nodeOf(AudioObjectID device, std::uint32_t* id) const {
  const auto serial = mirror_.serialOf(device);
  if (!serial) return nullptr;
  for (const auto& [nodeId, node] : connection_->graph().nodes) {
    if (node.serial != *serial) continue;
    if (id != nullptr) *id = nodeId;
    return &node;
  }
  return nullptr;
}

template <class Shown>
OSStatus PipeWireEngine::settle(Shown shown) {
  const bool answered = connection_->roundtrip(kRoundtripBound);
  if (answered) connection_->waitUntil(shown, kSettleBound);
  follow();
  // Whatever PipeWire did is in the model now; a read-back reports it.
  return answered ? 0 : kAudioHardwareNotRunningError;
}

OSStatus PipeWireEngine::write(AudioObjectID id, const AudioObjectPropertyAddress& address,
                               std::string_view data) {
  const AudioObject* object = machine_.object(id);
  const std::string bytes(data);
  const std::uint32_t selector = address.mSelector;
  if (connection_->lost()) return kAudioHardwareNotRunningError;
  if (object->kind == ObjectKind::system && (selector == kAudioHardwarePropertyDefaultOutputDevice ||
                                             selector == kAudioHardwarePropertyDefaultInputDevice)) {
    return setDefault(selector, valueOf<AudioObjectID>(bytes));
  }
  if (object->kind != ObjectKind::device) return kAudioHardwareUnsupportedOperationError;
  switch (selector) {
    case kAudioDevicePropertyNominalSampleRate:
      return setRate(valueOf<double>(bytes));
    case kAudioDevicePropertyMute:
      return setMute(id, valueOf<std::uint32_t>(bytes) != 0);
    case kAudioDevicePropertyVolumeScalar:
      return setVolume(id, valueOf<float>(bytes));
    default:
      return kAudioHardwareUnsupportedOperationError;
  }
}

OSStatus PipeWireEngine::admitAggregate(std::string_view uid) const {
  // A recorder picks its source by node.name: with another client's node of that name it could
  // get that one, believing it records ours.
  const Graph& graph = connection_->graph();
  for (const auto& [id, node] : graph.nodes) {
    if (node.name == uid && !ownedByServer(graph, node)) return kAudioHardwareIllegalOperationError;
  }
  return 0;
}

OSStatus PipeWireEngine::setDefault(std::uint32_t selector, AudioObjectID device) {
  const bool output = selector == kAudioHardwarePropertyDefaultOutputDevice;
  const AudioObject* target = machine_.object(device);
  if (target == nullptr || target->kind != ObjectKind::device ||
      target->u32(kAudioDevicePropertyDeviceIsAlive) == 0 ||
      target->channels(output ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput) == 0) {
    return kAudioHardwareBadDeviceError;
  }
  const std::string uid = target->text(kAudioDevicePropertyDeviceUID);
  // What a user chose, as the desktop's own tools write it; the session manager makes it the default.
  const char* key = output ? "default.configured.audio.sink" : "default.configured.audio.source";
  if (!connection_->setMetadata("default", key, "Spa:String:JSON", defaultNodeValue(uid))) {
    return kAudioHardwareUnspecifiedError;  // no session manager keeps defaults
  }
  const Graph& graph = connection_->graph();
  return settle([&] { return (output ? graph.defaultSink : graph.defaultSource) == uid; });
}

OSStatus PipeWireEngine::setRate(double rate) {
  const Graph& graph = connection_->graph();
  // The graph has one rate: a device runs at the asked rate by forcing the whole graph to it.
  if (!validRate(rate) || !rateAllowed(rate, graph)) return kAudioHardwareIllegalOperationError;
  if (!connection_->setMetadata("settings", "clock.force-rate", "", rateText(rate))) {
    return kAudioHardwareUnspecifiedError;
  }
  return settle([&] { return graph.forceRate == rate; });
}

OSStatus PipeWireEngine::setMute(AudioObjectID device, bool mute) {
  std::uint32_t node = 0;
  if (nodeOf(device, &node) == nullptr || !connection_->setNodeProps(node, mute, {})) {
    return kAudioHardwareBadDeviceError;
  }
  return settle([&] {
    const NodeState* state = nodeOf(device);
    return state == nullptr || state->mute == mute;
  });
}

OSStatus PipeWireEngine::setVolume(AudioObjectID device, float scalar) {
  if (std::isnan(scalar)) return kAudioHardwareIllegalOperationError;
  std::uint32_t node = 0;
  const NodeState* state = nodeOf(device, &node);
  if (state == nullptr) return kAudioHardwareBadDeviceError;
  const AudioObject* object = machine_.object(device);
  const std::uint32_t channels = std::max(object->channels(kAudioObjectPropertyScopeOutput),
                                          object->channels(kAudioObjectPropertyScopeInput));
  const std::size_t count =
      !state->channelVolumes.empty() ? state->channelVolumes.size() : std::max(1U, channels);
  const float linear = linearVolume(scalar);
  if (!connection_->setNodeProps(node, std::nullopt, std::vector<float>(count, linear))) {
    return kAudioHardwareBadDeviceError;
  }
  return settle([&] {
    const NodeState* now = nodeOf(device);
    return now == nullptr || std::all_of(now->channelVolumes.begin(), now->channelVolumes.end(),
                                         [&](float v) { return std::fabs(v - linear) < 1e-4F; });
  });
}

}  // namespace audio_server::pw
