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
using Clock = std::chrono::steady_clock;

constexpr milliseconds kRoundtripBound = ClientWaits::kDoneBound;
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
  applyMirror();
  // The processes kept in the model change without the graph changing.
  streams_->onPlayerEnded([this] {
    applyMirror();
    streams_->check();
  });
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

bool PipeWireEngine::follow() {
  const bool changed = connection_->graph().generation != followed_;
  if (changed) applyMirror();
  streams_->check();
  return changed;
}

void PipeWireEngine::applyMirror() {
  const Graph& graph = connection_->graph();
  followed_ = graph.generation;
  mirror_.apply(graph, keptProcesses(), taps_->aggregateNodes(graph));
}

bool PipeWireEngine::dispatch() {
  const bool alive = connection_->dispatch();
  const bool changed = follow();
  if (!alive) {
    pass_.reset();
    waits_.lose();
    return false;
  }
  advance(changed);
  return true;
}

void PipeWireEngine::advance(bool changed) {
  const auto now = Clock::now();
  if (pass_ && (connection_->synced(pass_->seq) || now >= pass_->bound)) {
    // What the pass sent is in the graph now (or the daemon is slow, and the next pass goes on).
    pass_.reset();
    applyMirror();
    nextPass();
  } else if (changed && !pass_) {
    passes_ = 0;
    nextPass();
  }
  waits_.check([this](int seq) { return connection_->synced(seq); }, now);
}

void PipeWireEngine::realise() {
  // A client's call: it gets passes of its own, the one under way going on.
  passes_ = 0;
  if (!pass_) nextPass();
}

void PipeWireEngine::nextPass() {
  while (passes_ < kRealisePasses && !connection_->lost() && taps_->apply(machine_, *connection_)) {
    ++passes_;
    const int seq = connection_->sync();
    if (seq >= 0) {
      pass_ = Pass{seq, Clock::now() + kRoundtripBound};
      return;
    }
    applyMirror();
  }
  passes_ = 0;
  waits_.passesEnded();
}

std::optional<Ticket> PipeWireEngine::takeWait() { return waits_.take(pass_.has_value()); }

std::optional<std::chrono::steady_clock::time_point> PipeWireEngine::nextBound() const {
  auto bound = waits_.nextBound();
  if (pass_ && (!bound || pass_->bound < *bound)) bound = pass_->bound;
  return bound;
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

OSStatus PipeWireEngine::settle(std::function<bool()> shown) {
  waits_.wrote(connection_->sync(), std::move(shown), Clock::now());
  // What the call answers once the wait ends.
  return 0;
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
  const Graph& graph = connection_->graph();
  const std::string& current = output ? graph.defaultSink : graph.defaultSource;
  if (current == uid) return 0;  // nothing to tell PipeWire
  // What a user chose, as the desktop's own tools write it; the session manager makes it the default.
  const char* key = output ? "default.configured.audio.sink" : "default.configured.audio.source";
  if (!connection_->setMetadata("default", key, "Spa:String:JSON", defaultNodeValue(uid))) {
    return kAudioHardwareUnspecifiedError;  // no session manager keeps defaults
  }
  return settle([&current, uid] { return current == uid; });
}

OSStatus PipeWireEngine::setRate(double rate) {
  const Graph& graph = connection_->graph();
  // The graph has one rate: a device runs at the asked rate by forcing the whole graph to it.
  if (!validRate(rate) || !rateAllowed(rate, graph)) return kAudioHardwareIllegalOperationError;
  if (graph.forceRate == rate) return 0;
  if (!connection_->setMetadata("settings", "clock.force-rate", "", rateText(rate))) {
    return kAudioHardwareUnspecifiedError;
  }
  return settle([&graph, rate] { return graph.forceRate == rate; });
}

OSStatus PipeWireEngine::setMute(AudioObjectID device, bool mute) {
  std::uint32_t node = 0;
  const NodeState* state = nodeOf(device, &node);
  if (state == nullptr) return kAudioHardwareBadDeviceError;
  if (state->mute == mute) return 0;
  if (!connection_->setNodeProps(node, mute, {})) return kAudioHardwareBadDeviceError;
  return settle([this, device, mute] {
    const NodeState* now = nodeOf(device);
    return now == nullptr || now->mute == mute;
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
  const auto near = [linear](float v) { return std::fabs(v - linear) < 1e-4F; };
  const auto& volumes = state->channelVolumes;
  if (!volumes.empty() && std::all_of(volumes.begin(), volumes.end(), near)) return 0;
  if (!connection_->setNodeProps(node, std::nullopt, std::vector<float>(count, linear))) {
    return kAudioHardwareBadDeviceError;
  }
  return settle([this, device, near] {
    const NodeState* now = nodeOf(device);
    return now == nullptr || std::all_of(now->channelVolumes.begin(), now->channelVolumes.end(), near);
  });
}

}  // namespace audio_server::pw
