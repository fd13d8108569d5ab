/*
 * Carries audio between the server's clients and PipeWire, one PipeWire stream for each stream a
 * client starts. A queued player is driven by render requests: PipeWire takes frames, the bridge
 * asks for the next ones, and supply() puts the answers in the queue. Recorded frames, render
 * requests and stream ends all gather in traffic_ until the bridge's take() hands them over. A
 * shared player bypasses that path, its periods being read straight from shared memory on
 * PipeWire's data thread. check() ends the streams whose device has gone or no longer matches the
 * granted format.
 */
#include "server/engines/pipewire/stream_bridge.h"

#include <algorithm>
#include <cmath>

namespace audio_server::pw {

namespace {

// The queue keeps this many periods; the player is asked one quantum ahead: it answers in time
// for the next one, and the server holds no more than the graph's own period.
constexpr std::uint32_t kQueuePeriods = 8;

// Ten milliseconds of frames, rounded: 480 at 48000, 441 at 44100. The floor of 1 matters for
// rates below 50, which would round to 0 and leave ask() requesting nothing.
std::uint32_t periodFramesAt(double rate) {
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(rate / 100)));
}

}  // namespace

struct StreamBridge::Stream final : PipeWireStream::Handler {
  StreamBridge* bridge = nullptr;
  StreamID id = 0;
  Owner owner = 0;
  StreamKind kind = StreamKind::play;
  AudioObjectID device = 0;  // 0: the default output, wherever it is
  double rate = 0;
  std::uint32_t channels = 0;
  std::uint32_t period = 0;
  // Set for a player without shared audio; a recorder has neither this nor a reader.
  std::optional<PlayerQueue> queue;
  std::uint64_t now = 0;         // frames PipeWire has taken or given so far
  std::uint64_t askedUntil = 0;  // the player has been asked for the frames before this
  bool lost = false;             // PipeWire let go of it
  // A shared player's; outlives the pw_stream, whose data thread uses it.
  std::unique_ptr<wire::SharedPeriods> shared;
  std::optional<wire::PeriodReader> reader;
  // Must stay the last member: members are destroyed in reverse order, so the callbacks end before
  // the reader and the shared periods they use go away.
  std::unique_ptr<PipeWireStream> pipewire;

  AudioObjectID lossDevice() const {
    return device != 0 ? device : bridge->machine_.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  }

  // Requests whole periods until the frames up to one quantum past now are covered. With a period
  // of 480 and now and askedUntil both 1024, a quantum of 1024 gives requests at 1024, 1504 and
  // 1984, leaving askedUntil at 2464; the next call starts there, so no frame is asked for twice.
  void ask(std::uint32_t quantum) {
    // After an underrun now may have passed askedUntil; frames already played are skipped instead
    // of requested.
    askedUntil = std::max(askedUntil, now);
    const std::uint64_t until = now + std::min<std::uint64_t>(quantum, std::uint64_t{kQueuePeriods} * period);
    while (askedUntil < until) {
      bridge->traffic_.push_back({owner, wire::RenderRequest{id, askedUntil, period}});
      askedUntil += period;
    }
  }

  void fill(float* out, std::uint32_t frames) override {
    if (reader) {  // on the data thread: nothing of the bridge's
      reader->take(out, frames);
      reader->ask(frames);
      return;
    }
    // Read at the old position, then advance, then ask: the requests must start from the frames
    // PipeWire has not taken yet.
    queue->read(now, frames, out);
    now += frames;
    ask(frames);
  }

  void take(const float* in, std::uint32_t frames) override {
    // Stamped with the position before this block, so a recorder's frames start at 0 and follow on
    // without gaps.
    bridge->traffic_.push_back(
        {owner, wire::AudioFrame{id, now, std::vector<float>(in, in + std::size_t{frames} * channels)}});
    now += frames;
  }

  // Only leaves a mark for check(), which reports the end and erases the stream; erasing it here
  // would destroy the PipeWireStream inside its own callback.
  void failed() override { lost = true; }
};

StreamBridge::StreamBridge(const Library& library, Connection& connection, Machine& machine)
    : library_(library), connection_(connection), machine_(machine) {}

// Defined here because destroying the streams needs the complete Stream type, which the header
// does not have.
StreamBridge::~StreamBridge() = default;

// Returns 0 with id and format filled in, or an error with id left at 0 and format untouched.
OSStatus StreamBridge::start(Owner owner, StreamKind kind, AudioObjectID device, pid_t pid, bool sharedAudio,
                             StreamID& id, StreamFormat& format) {
  id = 0;
  const bool followDefault = device == 0 && kind == StreamKind::play;
  const AudioObjectID resolved =
      followDefault ? machine_.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice) : device;
  const AudioObject* object = machine_.object(resolved);
  if (object == nullptr || object->kind != ObjectKind::device) return kAudioHardwareBadObjectError;
  if (object->u32(kAudioDevicePropertyDeviceIsAlive) == 0) return kAudioHardwareBadDeviceError;
  auto stream = std::make_unique<Stream>();
  stream->bridge = this;
  stream->owner = owner;
  stream->kind = kind;
  // Keeping 0 rather than the resolved device makes lossDevice() and endReason() look up the
  // current default each time.
  stream->device = followDefault ? 0 : device;
  stream->rate = object->f64(kAudioDevicePropertyNominalSampleRate);
  stream->channels = streamChannels(kind, *object);
  stream->period = periodFramesAt(stream->rate);
  if (stream->channels == 0 || stream->rate <= 0) return kAudioHardwareBadDeviceError;
  if (kind == StreamKind::play && sharedAudio) {
    stream->shared = wire::SharedPeriods::create(stream->channels, wire::kMaxSharedFrames);
    if (!stream->shared) return kAudioHardwareUnspecifiedError;
    stream->reader.emplace(*stream->shared);
  } else if (kind == StreamKind::play) {
    stream->queue.emplace(stream->channels, stream->period * kQueuePeriods);
  }

  // nextStream_ advances only once the stream has opened, so a failed start uses up no ID.
  stream->id = nextStream_;
  PipeWireStream::Settings settings;
  settings.play = kind == StreamKind::play;
  settings.rate = stream->rate;
  settings.channels = stream->channels;
  // Left to the session manager, a player on the default output follows the default.
  if (!followDefault) settings.target = object->text(kAudioDevicePropertyDeviceUID);
  // A recorder of a physical device that plays records what it plays.
  settings.captureSink = kind == StreamKind::record && !object->isAggregate &&
                         object->channels(kAudioObjectPropertyScopeOutput) > 0;
  settings.pid = pid;
  // Only the reader branch of fill() leaves the bridge's state alone, so only a shared player may
  // run on the data thread.
  settings.realTime = stream->reader.has_value();
  settings.name = std::string("tavrin-audio-server.") + (settings.play ? "play." : "record.") +
                  std::to_string(stream->id);
  // The handler is passed by reference; the Stream lives on the heap, so moving its pointer into
  // streams_ later does not change its address.
  stream->pipewire = PipeWireStream::open(library_, connection_.core(), settings, *stream);
  if (!stream->pipewire)
    return connection_.lost() ? kAudioHardwareNotRunningError : kAudioHardwareUnspecifiedError;

  format = {stream->rate, stream->channels, stream->period};
  id = nextStream_++;
  // Recorders' processes are added too, and stopping a stream does not remove them; only
  // processEnded() does.
  players_.insert(pid);
  // The first periods are asked for at once, so they are there when PipeWire first takes.
  if (stream->queue) stream->ask(stream->period);
  streams_.emplace(id, std::move(stream));
  return 0;
}

// Null for an unknown stream, a recorder or a queued player. The pointer is good only until the
// stream is erased.
const wire::SharedPeriods* StreamBridge::sharedPeriods(StreamID id) const {
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second->shared.get();
}

// Queues no StreamEnd, unlike check(); traffic already gathered for the stream stays in traffic_.
void StreamBridge::stop(StreamID id) { streams_.erase(id); }

void StreamBridge::removeOwner(Owner owner) {
  std::erase_if(streams_, [owner](const auto& s) { return s.second->owner == owner; });
}

std::vector<pid_t> StreamBridge::playerPIDs() const { return {players_.begin(), players_.end()}; }

void StreamBridge::processEnded(pid_t pid) {
  if (players_.erase(pid) != 0 && playerEnded_) playerEnded_();
}

std::optional<Owner> StreamBridge::ownerOf(StreamID id) const {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return std::nullopt;
  return found->second->owner;
}

void StreamBridge::supply(StreamID id, std::uint64_t sampleTime, const float* samples, std::size_t count) {
  const auto found = streams_.find(id);
  // An answer may arrive after its stream was stopped; it is ignored.
  if (found == streams_.end() || !found->second->queue) return;
  Stream& stream = *found->second;
  const std::size_t dropped = stream.queue->write(stream.now, sampleTime, samples, count);
  if (dropped == 0) return;
  // count is in samples, so 960 stereo samples are 480 frames. start() refuses zero channels,
  // which keeps this division valid.
  const auto split = splitDropped(stream.now, sampleTime, count / stream.channels, dropped);
  DeviceLosses& losses = machine_.losses(stream.lossDevice());
  losses.lateFrames += split.late;
  losses.earlyFrames += split.early;
}

std::vector<StreamTraffic> StreamBridge::take() {
  for (const auto& [id, stream] : streams_) {
    if (!stream->reader) continue;
    // The data thread must not touch the model, so a shared player's missed frames are added to
    // the losses here.
    if (const std::uint64_t missed = stream->reader->takeMissed(); missed > 0) {
      machine_.losses(stream->lossDevice()).lateFrames += missed;
    }
  }
  std::vector<StreamTraffic> taken;
  taken.swap(traffic_);
  return taken;
}

// Gives 0 while the stream may go on. A player on the default output is judged against whatever
// device is the default now, so a default switch to another rate ends it.
OSStatus StreamBridge::endReason(const Stream& stream) const {
  if (stream.lost) return kAudioHardwareBadDeviceError;
  const AudioObjectID device =
      stream.device != 0 ? stream.device : machine_.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  const AudioObject* object = machine_.object(device);
  if (object == nullptr || object->kind != ObjectKind::device ||
      object->u32(kAudioDevicePropertyDeviceIsAlive) == 0) {
    return kAudioHardwareBadDeviceError;
  }
  // PipeWire converts to whatever layout the default has; the rate is the graph's and the grant's.
  if (object->f64(kAudioDevicePropertyNominalSampleRate) != stream.rate ||
      (stream.device != 0 && streamChannels(stream.kind, *object) != stream.channels)) {
    return kAudioFormatUnsupportedDataFormatError;
  }
  return 0;
}

void StreamBridge::check() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    const OSStatus reason = endReason(*it->second);
    if (reason == 0) {
      ++it;
      continue;
    }
    // Queued before the erase, which would invalidate the iterator the owner and ID are read from.
    traffic_.push_back({it->second->owner, wire::StreamEnd{it->first, reason}});
    it = streams_.erase(it);
  }
}

}  // namespace audio_server::pw
