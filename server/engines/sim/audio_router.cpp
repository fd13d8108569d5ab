/*
 * Moves audio between client streams and simulated devices, one period at a time. Players' samples
 * go through supply into a queue per stream; tick mixes them per process, applies mutes and passes
 * tap audio through feeds_ to the aggregates, whose own tick pulls it out. A clock's device must
 * therefore tick before its aggregates, the order devicesOnClock gives. Both sides share
 * sampleTimes_: supply judges frames against it and tick advances it. Every removal of a stream
 * goes through endStream, which keeps the machine's running and output flags in step with
 * streams_.
 */
#include "server/engines/sim/audio_router.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace audio_server {

namespace {

constexpr auto kOutput = kAudioObjectPropertyScopeOutput;
constexpr auto kInput = kAudioObjectPropertyScopeInput;

std::uint32_t tapChannels(const AudioObject& tap) {
  return valueOf<AudioStreamBasicDescription>(tap.text(kAudioTapPropertyFormat)).mChannelsPerFrame;
}

}  // namespace

// Rounds to whole frames: 48000 gives 480, 22050 gives 221. A missing device has rate 0 and still
// gives 1, so a period is never empty.
std::uint32_t AudioRouter::periodFrames(AudioObjectID device) const {
  const AudioObject* object = machine_.object(device);
  const double rate = object != nullptr ? object->f64(kAudioDevicePropertyNominalSampleRate) : 0;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(rate / 100)));
}

// Only a player's device 0 is replaced by the default output. On failure id stays 0 and neither a
// stream nor a process object has been made, because the checks come first.
OSStatus AudioRouter::startStream(Owner owner, StreamKind kind, AudioObjectID device, pid_t pid, StreamID& id,
                                  StreamFormat& format) {
  id = 0;
  if (device == 0 && kind == StreamKind::play) {
    device = machine_.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  }
  const AudioObject* object = machine_.object(device);
  if (object == nullptr || object->kind != ObjectKind::device) return kAudioHardwareBadObjectError;
  if (object->u32(kAudioDevicePropertyDeviceIsAlive) == 0) return kAudioHardwareBadDeviceError;
  Stream stream;
  stream.owner = owner;
  stream.kind = kind;
  stream.device = device;
  // Rate and channel count are kept as they are now; endReason later compares the device with
  // them.
  stream.rate = object->f64(kAudioDevicePropertyNominalSampleRate);
  stream.channels = streamChannels(kind, *object);
  if (stream.channels == 0) return kAudioHardwareBadDeviceError;
  if (kind == StreamKind::play) {
    stream.process = playerProcess(pid);
    // At 48000 the queue holds 4 periods of 480, so 1920 frames; PlayerQueue drops what lies
    // further ahead.
    stream.queue.emplace(stream.channels, periodFrames(device) * kAheadPeriods);
  }
  format = {stream.rate, stream.channels, periodFrames(device)};
  id = nextStream_++;
  streams_.emplace(id, std::move(stream));
  // Must follow the insertion, since the running flag is worked out from streams_.
  updateRunning(device);
  return 0;
}

// A process object found in the machine but not made here only has its output flag changed. One
// made here is also set running again, because endStream cleared that when its last player
// stopped. Comparing the object as well as the PID keeps an old entry from claiming another object
// under the same PID.
AudioObjectID AudioRouter::playerProcess(pid_t pid) {
  AudioObjectID process = machine_.processWithPID(pid);
  if (process == 0) {
    process = machine_.addProcess({pid, "", true, true});
    playerProcesses_[pid] = process;
  } else if (const auto own = playerProcesses_.find(pid);
             own != playerProcesses_.end() && own->second == process) {
    machine_.setProcessRunning(process, true);
  }
  machine_.setProcessOutput(process, true);
  return process;
}

std::optional<Owner> AudioRouter::ownerOf(StreamID id) const {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return std::nullopt;
  return found->second.owner;
}

AudioObjectID AudioRouter::deviceOf(StreamID id) const {
  const auto found = streams_.find(id);
  return found == streams_.end() ? 0 : found->second.device;
}

// Since tick advances the time after each period, the stored value is the first frame not yet
// played. A device that has never ticked is at 0.
std::uint64_t AudioRouter::nextSampleTime(StreamID id) const {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return 0;
  const auto time = sampleTimes_.find(found->second.device);
  return time == sampleTimes_.end() ? 0 : time->second;
}

void AudioRouter::stopStream(StreamID id) {
  const auto found = streams_.find(id);
  if (found != streams_.end()) endStream(found);
}

void AudioRouter::removeOwner(Owner owner) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    // endStream erases the current entry, so the next iterator is taken first; erasing from a map
    // leaves the others valid.
    auto next = std::next(it);
    if (it->second.owner == owner) endStream(it);
    it = next;
  }
}

// The stream is moved out and erased before anything else, so the checks below see only the
// streams that remain, while its device and process are still at hand.
void AudioRouter::endStream(std::map<StreamID, Stream>::iterator stream) {
  const Stream ended = std::move(stream->second);
  streams_.erase(stream);
  if (ended.kind == StreamKind::play) {
    const bool stillPlaying = std::any_of(streams_.begin(), streams_.end(), [&](const auto& s) {
      return s.second.kind == StreamKind::play && s.second.process == ended.process;
    });
    // Another stream of the same process keeps the output flag on. The running flag is cleared
    // only for process objects that playerProcess made.
    if (!stillPlaying) {
      machine_.setProcessOutput(ended.process, false);
      const bool own = std::any_of(playerProcesses_.begin(), playerProcesses_.end(),
                                   [&](const auto& p) { return p.second == ended.process; });
      if (own) machine_.setProcessRunning(ended.process, false);
    }
  }
  // With the last recorder gone, the audio waiting for this aggregate is discarded, so a later
  // recorder does not start with old sound.
  if (!recorded(ended.device))
    std::erase_if(feeds_, [&](const auto& f) { return f.first.first == ended.device; });
  updateRunning(ended.device);
}

OSStatus AudioRouter::endReason(const Stream& stream) const {
  const AudioObject* device = machine_.object(stream.device);
  if (device == nullptr || device->kind != ObjectKind::device ||
      device->u32(kAudioDevicePropertyDeviceIsAlive) == 0) {
    return kAudioHardwareBadDeviceError;
  }
  // An exact comparison works because stream.rate was copied from this same property when the
  // stream started.
  if (device->f64(kAudioDevicePropertyNominalSampleRate) != stream.rate ||
      streamChannels(stream.kind, *device) != stream.channels) {
    return kAudioFormatUnsupportedDataFormatError;
  }
  return 0;
}

// Only streams ended here are reported through takeEnded; those ended by stopStream, removeOwner
// or processEnded leave no entry. The id and owner are noted before endStream erases them.
void AudioRouter::checkStreams() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto next = std::next(it);
    if (const OSStatus reason = endReason(it->second); reason != 0) {
      ended_.push_back({it->first, it->second.owner, reason});
      endStream(it);
    }
    it = next;
  }
}

std::vector<EndedStream> AudioRouter::takeEnded() {
  std::vector<EndedStream> taken;
  taken.swap(ended_);
  return taken;
}

std::vector<pid_t> AudioRouter::playerPIDs() const {
  std::vector<pid_t> pids;
  for (const auto& [pid, process] : playerProcesses_) pids.push_back(pid);
  return pids;
}

void AudioRouter::processEnded(pid_t pid) {
  const auto found = playerProcesses_.find(pid);
  if (found == playerProcesses_.end()) return;
  const AudioObjectID process = found->second;
  // Forgotten before the streams end, so endStream no longer treats the object as its own; the
  // object itself goes last, after endStream has changed its output flag.
  playerProcesses_.erase(found);
  // Streams of a process that has ended can only be leftovers of a connection still closing.
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto next = std::next(it);
    if (it->second.process == process) endStream(it);
    it = next;
  }
  // The PID may by now belong to a different process object, which must stay.
  if (machine_.processWithPID(pid) == process) machine_.removeObject(process);
}

void AudioRouter::updateRunning(AudioObjectID device) {
  const bool running = std::any_of(streams_.begin(), streams_.end(),
                                   [device](const auto& s) { return s.second.device == device; });
  machine_.setRunning(device, running);
}

// An aggregate follows the default output only while that device exists and is alive; otherwise it
// runs on a clock of its own.
AudioObjectID AudioRouter::clockOf(AudioObjectID device) const {
  const AudioObject* object = machine_.object(device);
  if (object == nullptr || !object->isAggregate) return device;
  const AudioObjectID output = machine_.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice);
  const AudioObject* heard = machine_.object(output);
  if (heard == nullptr || heard->u32(kAudioDevicePropertyDeviceIsAlive) == 0) return device;
  return output;
}

std::vector<AudioObjectID> AudioRouter::activeDevices() const {
  std::set<AudioObjectID> clocks;
  for (const auto& [id, stream] : streams_) clocks.insert(clockOf(stream.device));
  return {clocks.begin(), clocks.end()};
}

// The clock's device comes first even when it has no stream itself. If aggregate 40 is recorded
// while the default output is 12, activeDevices gives 12 and this gives 12, 40, so 12 fills the
// feeds before 40 pulls from them.
std::vector<AudioObjectID> AudioRouter::devicesOnClock(AudioObjectID clock) const {
  std::vector<AudioObjectID> devices{clock};
  for (const auto& [id, stream] : streams_) {
    if (stream.device != clock && clockOf(stream.device) == clock &&
        std::find(devices.begin(), devices.end(), stream.device) == devices.end()) {
      devices.push_back(stream.device);
    }
  }
  return devices;
}

// Returns 0 for an unknown stream and for a recorder, which has no queue. The count is in samples,
// the result in frames.
std::size_t AudioRouter::supply(StreamID id, std::uint64_t sampleTime, const float* samples,
                                std::size_t count, bool renderedEarlier) {
  const auto found = streams_.find(id);
  if (found == streams_.end() || !found->second.queue) return 0;
  const auto time = sampleTimes_.find(found->second.device);
  const std::uint64_t now = time == sampleTimes_.end() ? 0 : time->second;
  // The order against write decides whether this audio is heard once a mute has ended. With frames
  // queued up to 960 and 480 more arriving, looking first silences up to 960 and the new frames
  // play; looking afterwards silences up to 1440, the new frames included.
  if (!renderedEarlier) followMute(found->second);
  const std::size_t dropped = found->second.queue->write(now, sampleTime, samples, count);
  if (renderedEarlier) followMute(found->second);
  if (dropped > 0) {
    const auto split = splitDropped(now, sampleTime, count / found->second.channels, dropped);
    DeviceLosses& losses = machine_.losses(found->second.device);
    losses.lateFrames += split.late;
    losses.earlyFrames += split.early;
  }
  return dropped;
}

// Recorders have no queue and are passed over. With the next period at 960 and 480 frames long, a
// player supplied up to 1440 is ready and one at 1439 is still awaited.
bool AudioRouter::awaitsAudio(AudioObjectID device) const {
  const auto time = sampleTimes_.find(device);
  const std::uint64_t end = (time == sampleTimes_.end() ? 0 : time->second) + periodFrames(device);
  return std::any_of(streams_.begin(), streams_.end(), [&](const auto& s) {
    return s.second.device == device && s.second.queue && s.second.queue->suppliedUntil() < end;
  });
}

bool AudioRouter::recorded(AudioObjectID device) const {
  return std::any_of(streams_.begin(), streams_.end(), [device](const auto& s) {
    return s.second.kind == StreamKind::record && s.second.device == device;
  });
}

// A tap set to muted decides at once. Any other muting behaviour counts only while an aggregate
// holding the tap has a recorder, so the answer can change when a recorder starts or stops.
bool AudioRouter::mutedOnDevice(AudioObjectID process) const {
  for (const auto tapID : machine_.taps()) {
    const auto& tap = *machine_.object(tapID)->tapDescription;
    if (!hal::tapCovers(tap, process) || tap.muteBehavior == hal::TapMuteBehavior::unmuted) continue;
    if (tap.muteBehavior == hal::TapMuteBehavior::muted) return true;
    for (const auto device : machine_.devices()) {
      const AudioObject& aggregate = *machine_.object(device);
      const auto& taps = aggregate.aggregateTaps;
      if (aggregate.isAggregate && std::find(taps.begin(), taps.end(), tapID) != taps.end() &&
          recorded(device)) {
        return true;
      }
    }
  }
  return false;
}

// Audio a player sent while muted was meant for no one's ears: when the mute
// ends, what it has queued so far is still that audio and never plays.
bool AudioRouter::followMute(Stream& player) {
  const bool muted = mutedOnDevice(player.process);
  // Only the change from muted to unmuted moves the mark. Audio queued up to 960 then stays
  // silent, and frame 960 is the first that can be heard.
  if (player.muted && !muted) player.silentUntil = player.queue->suppliedUntil();
  player.muted = muted;
  return muted;
}

PeriodOutput AudioRouter::tick(AudioObjectID device) {
  PeriodOutput out;
  // Comes first so that the period runs only with streams whose rate and channels still match
  // their device.
  checkStreams();
  const AudioObject* object = machine_.object(device);
  if (object == nullptr) return out;
  const std::uint32_t frames = periodFrames(device);
  out.sampleTime = sampleTimes_[device];
  if (object->isAggregate) {
    aggregatePeriod(*object, frames, out);
  } else {
    playerPeriod(device, frames, out);
  }
  // Advanced only after the period, so audio supplied from here on is judged against the next one.
  sampleTimes_[device] += frames;
  return out;
}

// Mixes are kept per process rather than summed at once, because mutes and taps both choose by
// process. Recorders of this device get the sum after mutes, while taps take the mixes before
// them.
void AudioRouter::playerPeriod(AudioObjectID device, std::uint32_t frames, PeriodOutput& out) {
  const AudioObject& object = *machine_.object(device);
  const std::uint32_t channels = object.channels(kOutput);
  const std::size_t samples = static_cast<std::size_t>(frames) * channels;
  struct ProcessMix {
    std::vector<float> samples;
    bool muted = false;
    std::uint64_t silentFrames = 0;  // first frames kept off the device
  };
  std::map<AudioObjectID, ProcessMix> mixes;
  for (auto& [id, stream] : streams_) {
    if (stream.device != device || stream.kind != StreamKind::play) continue;
    auto& mix = mixes[stream.process];
    mix.samples.resize(samples, 0.0F);
    mix.muted = followMute(stream);
    if (stream.silentUntil > out.sampleTime) {
      // With silence until 1200 and a period of 480 frames from 960, the first 240 are kept off
      // the device. The longest silence among a process's streams applies to its whole mix.
      mix.silentFrames =
          std::max(mix.silentFrames, std::min<std::uint64_t>(stream.silentUntil - out.sampleTime, frames));
    }
    // Muted players are read too: reading empties the slots, and taps may still want the audio.
    stream.queue->read(out.sampleTime, frames, mix.samples.data());
    out.wantAudio.push_back(id);
  }

  std::vector<float> deviceOut(samples, 0.0F);
  for (const auto& [process, mix] : mixes) {
    if (mix.muted) continue;
    for (std::size_t i = static_cast<std::size_t>(mix.silentFrames) * channels; i < samples; ++i) {
      deviceOut[i] += mix.samples[i];
    }
  }

  // Only the default output feeds taps. The channel check also protects the division and the
  // channels - 1 below.
  if (device == machine_.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice) && channels > 0) {
    const double rate = object.f64(kAudioDevicePropertyNominalSampleRate);
    for (const auto tapID : machine_.taps()) {
      const AudioObject& tap = *machine_.object(tapID);
      std::vector<AudioObjectID> aggregates;
      for (const auto id : machine_.devices()) {
        const AudioObject& a = *machine_.object(id);
        if (a.isAggregate && std::count(a.aggregateTaps.begin(), a.aggregateTaps.end(), tapID) > 0 &&
            recorded(id)) {
          aggregates.push_back(id);
        }
      }
      if (aggregates.empty()) continue;
      const std::uint32_t tc = tapChannels(tap);
      std::vector<float> tapped(static_cast<std::size_t>(frames) * tc, 0.0F);
      for (const auto& [process, mix] : mixes) {
        // Neither mix.muted nor silentFrames is consulted, so a tap still receives what the device
        // does not play.
        if (!hal::tapCovers(*tap.tapDescription, process)) continue;
        for (std::uint32_t f = 0; f < frames; ++f) {
          const float* in = &mix.samples[static_cast<std::size_t>(f) * channels];
          float* to = &tapped[static_cast<std::size_t>(f) * tc];
          // A mono tap gets the average, so 0.5 and 0.25 become 0.375. Otherwise channels are
          // copied by position, and a mono device's one channel goes to each tap channel.
          if (tc == 1) {
            float sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c) sum += in[c];
            to[0] += sum / static_cast<float>(channels);
          } else {
            for (std::uint32_t c = 0; c < tc; ++c) to[c] += in[channels == 1 ? 0 : std::min(c, channels - 1)];
          }
        }
      }
      for (const auto aggregate : aggregates) {
        // Each aggregate has its own feed for the same tap, since each has its own rate and pulls
        // separately.
        TapFeed& feed = feeds_[{aggregate, tapID}];
        feed.configure(rate, machine_.object(aggregate)->f64(kAudioDevicePropertyNominalSampleRate), tc);
        machine_.losses(aggregate).overflowFrames += feed.push(tapped.data(), frames);
      }
    }
  }

  for (const auto& [id, stream] : streams_) {
    if (stream.device != device || stream.kind != StreamKind::record) continue;
    if (channels > 0) {
      out.recorded.emplace_back(id, deviceOut);
    } else {
      // A device without output channels has no mix to hand over, so its recorders get silence in
      // their own channel count.
      out.recorded.emplace_back(id,
                                std::vector<float>(static_cast<std::size_t>(frames) * stream.channels, 0.0F));
    }
  }
}

// Places the taps' channels side by side in the order of aggregateTaps: two stereo taps start at
// offsets 0 and 2. The buffer starts as zeros, so a tap without a feed is silent.
void AudioRouter::aggregatePeriod(const AudioObject& aggregate, std::uint32_t frames, PeriodOutput& out) {
  const std::uint32_t total = aggregate.channels(kInput);
  std::vector<float> buffer(static_cast<std::size_t>(frames) * total, 0.0F);
  std::uint32_t offset = 0;
  std::size_t dry = 0;
  for (const auto tapID : aggregate.aggregateTaps) {
    const std::uint32_t tc = tapChannels(*machine_.object(tapID));
    if (const auto feed = feeds_.find({aggregate.id, tapID}); feed != feeds_.end()) {
      // Takes the largest count rather than the sum, so taps returning 30 and 50 add 50 to the
      // period's dry frames.
      dry = std::max(dry, feed->second.pull(buffer.data(), frames, total, offset));
    }
    // Advances even without a feed, so later taps keep their channel positions.
    offset += tc;
  }
  machine_.losses(aggregate.id).dryFrames += dry;
  for (const auto& [id, stream] : streams_) {
    if (stream.device == aggregate.id && stream.kind == StreamKind::record)
      out.recorded.emplace_back(id, buffer);
  }
}

}  // namespace audio_server
