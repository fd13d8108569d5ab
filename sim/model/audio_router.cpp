/*
 * Moves audio between streams, one device and one period at a time. supply() queues a player's
 * samples; tick() on a physical device mixes them per process, applies tap muting, and hands the
 * result to that device's recorders. On the default output it also copies what each tap covers
 * into feeds_, one queue per pair of aggregate and tap. A later tick() on the aggregate drains
 * those queues into its own recorders, so feeds_ is the bridge between two devices ticking
 * separately. Starting and ending streams keeps the machine's running and output flags in step
 * with streams_.
 */
#include "sim/model/audio_router.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace sim {

namespace {

constexpr auto kOutput = kAudioObjectPropertyScopeOutput;
constexpr auto kInput = kAudioObjectPropertyScopeInput;
// Audio an aggregate's clock has not taken yet is dropped beyond this.
constexpr std::size_t kMaxFeedPeriods = 100;

// The process list has two meanings: an exclusive tap covers everyone but those listed, so an
// empty list covers all processes; otherwise it covers just those listed, and an empty list covers
// none.
bool covers(const hal::TapDescription& tap, AudioObjectID process) {
  const bool listed = std::find(tap.processes.begin(), tap.processes.end(), process) != tap.processes.end();
  return tap.exclusive ? !listed : listed;
}

std::uint32_t tapChannels(const AudioObject& tap) {
  return valueOf<AudioStreamBasicDescription>(tap.text(kAudioTapPropertyFormat)).mChannelsPerFrame;
}

}  // namespace

// A period is 10 ms of audio: 48000 Hz gives 480 frames, 44100 gives 441. An unknown device or a
// zero rate gives 1, so a period is never empty.
std::uint32_t AudioRouter::periodFrames(AudioObjectID device) const {
  const AudioObject* object = machine_.object(device);
  const double rate = object != nullptr ? object->f64(kAudioDevicePropertyNominalSampleRate) : 0;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(rate / 100)));
}

OSStatus AudioRouter::startStream(Owner owner, StreamKind kind, AudioObjectID device, pid_t pid, StreamID& id,
                                  StreamFormat& format) {
  // On failure the caller finds id 0 and format unchanged.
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
  if (kind == StreamKind::play) {
    stream.channels = object->channels(kOutput);
  } else if (object->isAggregate) {
    stream.channels = object->channels(kInput);
  } else {
    // A physical device records what it plays, or its (silent) input.
    stream.channels = object->channels(kOutput) > 0 ? object->channels(kOutput) : object->channels(kInput);
  }
  // Playing to a device that has inputs but no outputs ends here.
  if (stream.channels == 0) return kAudioHardwareBadDeviceError;
  if (kind == StreamKind::play) {
    stream.process = machine_.processWithPID(pid);
    // A PID the machine does not know yet gets a process object, because mixing, muting and taps
    // all go by process.
    if (stream.process == 0) {
      stream.process = machine_.addProcess({pid, "", true, true});
      stream.madeProcess = true;
    }
    machine_.setProcessOutput(stream.process, true);
  }
  format = {object->f64(kAudioDevicePropertyNominalSampleRate), stream.channels, periodFrames(device)};
  id = nextStream_++;
  streams_.emplace(id, std::move(stream));
  // Must follow the emplace: updateRunning looks for the device in streams_.
  updateRunning(device);
  return 0;
}

std::optional<Owner> AudioRouter::ownerOf(StreamID id) const {
  const auto found = streams_.find(id);
  if (found == streams_.end()) return std::nullopt;
  return found->second.owner;
}

void AudioRouter::stopStream(StreamID id) {
  const auto found = streams_.find(id);
  if (found != streams_.end()) endStream(found);
}

void AudioRouter::removeOwner(Owner owner) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    // endStream erases the entry, so the next iterator is taken beforehand.
    auto next = std::next(it);
    if (it->second.owner == owner) endStream(it);
    it = next;
  }
}

// The one way out for a stream, whether stopped, orphaned by its owner or left without a device.
// The entry is moved out and erased first, so the searches below see just the streams that remain.
void AudioRouter::endStream(std::map<StreamID, Stream>::iterator stream) {
  const Stream ended = std::move(stream->second);
  streams_.erase(stream);
  if (ended.kind == StreamKind::play) {
    const bool stillPlaying = std::any_of(streams_.begin(), streams_.end(), [&](const auto& s) {
      return s.second.kind == StreamKind::play && s.second.process == ended.process;
    });
    // Another play stream of the same process, on whichever device, keeps its output flag on.
    if (!stillPlaying) {
      machine_.setProcessOutput(ended.process, false);
      if (ended.madeProcess) machine_.removeObject(ended.process);
    }
  }
  // With its last recorder gone, an aggregate's queued tap audio is dropped, so a later recording
  // does not begin with old sound.
  if (!recorded(ended.device))
    std::erase_if(feeds_, [&](const auto& f) { return f.first.first == ended.device; });
  updateRunning(ended.device);
}

// Works the flag out afresh from streams_ instead of counting, so repeated calls do no harm. Play
// and record streams both count.
void AudioRouter::updateRunning(AudioObjectID device) {
  const bool running = std::any_of(streams_.begin(), streams_.end(),
                                   [device](const auto& s) { return s.second.device == device; });
  machine_.setRunning(device, running);
}

// The set lists a device once however many streams it has, in ascending ID order.
std::vector<AudioObjectID> AudioRouter::activeDevices() const {
  std::set<AudioObjectID> devices;
  for (const auto& [id, stream] : streams_) devices.insert(stream.device);
  return {devices.begin(), devices.end()};
}

// Takes interleaved samples, and ignores an unknown stream or one that records. At 48000 Hz stereo
// the queue holds at most 480 * 2 * 100 = 96000 samples, one second.
void AudioRouter::supply(StreamID id, const float* samples, std::size_t count) {
  const auto found = streams_.find(id);
  if (found == streams_.end() || found->second.kind != StreamKind::play) return;
  auto& pending = found->second.pending;
  pending.insert(pending.end(), samples, samples + count);
  // A player far ahead of the clock loses its oldest audio.
  const std::size_t limit =
      static_cast<std::size_t>(periodFrames(found->second.device)) * found->second.channels * kMaxFeedPeriods;
  if (pending.size() > limit)
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(pending.size() - limit));
}

bool AudioRouter::recorded(AudioObjectID device) const {
  return std::any_of(streams_.begin(), streams_.end(), [device](const auto& s) {
    return s.second.kind == StreamKind::record && s.second.device == device;
  });
}

// Says whether a process is kept out of the device's own output. A tap set to muted silences what
// it covers at all times; one set to neither muted nor unmuted does so just while an aggregate
// containing it is being recorded. One such tap is enough.
bool AudioRouter::mutedOnDevice(AudioObjectID process) const {
  for (const auto tapID : machine_.taps()) {
    const auto& tap = *machine_.object(tapID)->tapDescription;
    if (!covers(tap, process) || tap.muteBehavior == hal::TapMuteBehavior::unmuted) continue;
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

PeriodOutput AudioRouter::tick(AudioObjectID device) {
  PeriodOutput out;
  const AudioObject* object = machine_.object(device);
  if (object == nullptr) {
    // The device is gone, so its streams are ended here and the period comes back empty.
    for (auto it = streams_.begin(); it != streams_.end();) {
      auto next = std::next(it);
      if (it->second.device == device) endStream(it);
      it = next;
    }
    return out;
  }
  const std::uint32_t frames = periodFrames(device);
  // Reports where this period starts, then advances: at 480 frames a period, successive ticks are
  // 480 apart.
  out.sampleTime = sampleTimes_[device];
  sampleTimes_[device] += frames;
  if (object->isAggregate) {
    aggregatePeriod(*object, frames, out);
  } else {
    playerPeriod(device, frames, out);
  }
  return out;
}

void AudioRouter::playerPeriod(AudioObjectID device, std::uint32_t frames, PeriodOutput& out) {
  const std::uint32_t channels = machine_.object(device)->channels(kOutput);
  const std::size_t samples = static_cast<std::size_t>(frames) * channels;
  std::map<AudioObjectID, std::vector<float>> mixes;  // per process
  for (auto& [id, stream] : streams_) {
    if (stream.device != device || stream.kind != StreamKind::play) continue;
    auto& mix = mixes[stream.process];
    // Sizes the mix for the first stream of a process and changes nothing for the next, which adds
    // on top.
    mix.resize(samples, 0.0F);
    // A player that has queued too little leaves the rest of the period silent; nothing waits for
    // it.
    for (std::size_t i = 0; i < samples && !stream.pending.empty(); ++i) {
      mix[i] += stream.pending.front();
      stream.pending.pop_front();
    }
    out.wantAudio.push_back(id);
  }

  std::vector<float> deviceOut(samples, 0.0F);
  for (const auto& [process, mix] : mixes) {
    // Muting skips the process here but leaves its mix in place, so the taps below still hear it.
    if (mutedOnDevice(process)) continue;
    for (std::size_t i = 0; i < samples; ++i) deviceOut[i] += mix[i];
  }

  // Taps hear just what is played to the default output device; playing to another device reaches
  // no feed.
  if (device == machine_.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice) && channels > 0) {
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
      // With nobody recording an aggregate that holds this tap, nothing would drain a feed, so
      // none is filled.
      if (aggregates.empty()) continue;
      const std::uint32_t tc = tapChannels(tap);
      std::vector<float> tapped(static_cast<std::size_t>(frames) * tc, 0.0F);
      for (const auto& [process, mix] : mixes) {
        if (!covers(*tap.tapDescription, process)) continue;
        for (std::uint32_t f = 0; f < frames; ++f) {
          const float* in = &mix[static_cast<std::size_t>(f) * channels];
          float* to = &tapped[static_cast<std::size_t>(f) * tc];
          // A mono tap gets the average of the device's channels: 0.5 and 0.1 give 0.3. Processes
          // then add up.
          if (tc == 1) {
            float sum = 0;
            for (std::uint32_t c = 0; c < channels; ++c) sum += in[c];
            to[0] += sum / static_cast<float>(channels);
          } else {
            // Tap channels beyond the device's repeat its last one: from a stereo device, channels
            // 2 and 3 of a four-channel tap both read channel 1.
            for (std::uint32_t c = 0; c < tc; ++c) to[c] += in[channels == 1 ? 0 : std::min(c, channels - 1)];
          }
        }
      }
      for (const auto aggregate : aggregates) {
        // Each aggregate gets its own copy, as each drains at its own clock.
        auto& feed = feeds_[{aggregate, tapID}];
        feed.insert(feed.end(), tapped.begin(), tapped.end());
        const std::size_t limit = tapped.size() * kMaxFeedPeriods;
        if (feed.size() > limit)
          feed.erase(feed.begin(), feed.begin() + static_cast<long>(feed.size() - limit));
      }
    }
  }

  for (const auto& [id, stream] : streams_) {
    if (stream.device != device || stream.kind != StreamKind::record) continue;
    if (channels > 0) {
      // Recorders of a device with outputs get the mix after muting, all of them the same samples.
      out.recorded.emplace_back(id, deviceOut);
    } else {
      out.recorded.emplace_back(id,
                                std::vector<float>(static_cast<std::size_t>(frames) * stream.channels, 0.0F));
    }
  }
}

// Lays the taps side by side in one interleaved buffer, in the order of aggregateTaps: with two
// stereo taps, the first fills channels 0 and 1 and the second 2 and 3. Frames a feed cannot
// supply stay silent.
void AudioRouter::aggregatePeriod(const AudioObject& aggregate, std::uint32_t frames, PeriodOutput& out) {
  const std::uint32_t total = aggregate.channels(kInput);
  std::vector<float> buffer(static_cast<std::size_t>(frames) * total, 0.0F);
  std::uint32_t offset = 0;
  for (const auto tapID : aggregate.aggregateTaps) {
    const std::uint32_t tc = tapChannels(*machine_.object(tapID));
    auto& feed = feeds_[{aggregate.id, tapID}];
    for (std::uint32_t f = 0; f < frames && !feed.empty(); ++f) {
      for (std::uint32_t c = 0; c < tc && !feed.empty(); ++c) {
        // A channel that does not fit in the buffer is still popped below, or the feed's later
        // samples would slip into the wrong channels.
        if (offset + c < total) buffer[static_cast<std::size_t>(f) * total + offset + c] = feed.front();
        feed.pop_front();
      }
    }
    offset += tc;
  }
  // The feeds were drained once for the whole period, so all recorders of the aggregate share this
  // buffer rather than competing for samples.
  for (const auto& [id, stream] : streams_) {
    if (stream.device == aggregate.id && stream.kind == StreamKind::record)
      out.recorded.emplace_back(id, buffer);
  }
}

}  // namespace sim
