#pragma once
// Audio through the machine, one device period at a time: players' audio is
// mixed per process into their device; on the default output device each
// tap takes the processes it covers (mixdown to stereo or mono) and feeds the
// aggregates around it; an aggregate's recorders get its taps' audio on that
// device's clock, right after the device's period (one clock, as the platform
// drives a tap's aggregate by the tapped device). A tap's mute behaviour keeps
// covered processes off the device: always (muted) or while the tap's
// aggregate is recorded (muted when tapped). What a period loses on the way
// is counted in the machine's losses of the device.
// A player's PID keeps one process object from its first stream until the
// server says the process has ended ('pir?' and 'piro' tell whether it plays).
// A stream whose device goes away, dies or changes format is ended, and the
// server tells its owner why.
// Pure: the server brings the clocks, the sockets and the process checks.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "server/engines/player_queue.h"
#include "server/engines/sim/tap_feed.h"
#include "server/engines/stream_format.h"
#include "server/model/machine.h"
#include "server/stream_kind.h"

namespace audio_server {

// A stream the router ended: status kAudioHardwareBadDeviceError when its
// device is gone or dead, kAudioFormatUnsupportedDataFormatError when the
// device's nominal rate or stream layout changed.
struct EndedStream {
  StreamID stream = 0;
  Owner owner = 0;
  OSStatus status = 0;
};

// What one period of a device produced.
struct PeriodOutput {
  std::vector<std::pair<StreamID, std::vector<float>>> recorded;  // to recorders
  std::vector<StreamID> wantAudio;                                // players to ask for more
  std::uint64_t sampleTime = 0;                                   // of this period's first frame
};

class AudioRouter {
 public:
  // A player may send audio this many periods ahead of its device.
  static constexpr std::uint32_t kAheadPeriods = 4;
  // A player is asked for each period this many periods before it plays.
  static constexpr std::uint32_t kAskAheadPeriods = 2;

  explicit AudioRouter(Machine& machine) : machine_(machine) {}

  // device 0 plays to the default output device. A player's process object
  // (made for its PID if missing) reports output while it plays.
  OSStatus startStream(Owner owner, StreamKind kind, AudioObjectID device, pid_t pid, StreamID& id,
                       StreamFormat& format);
  void stopStream(StreamID id);
  void removeOwner(Owner owner);
  std::optional<Owner> ownerOf(StreamID id) const;
  // The device the stream plays to or records from (0: no such stream).
  AudioObjectID deviceOf(StreamID id) const;
  // The device sample time of the stream's next period.
  std::uint64_t nextSampleTime(StreamID id) const;

  // A player's audio for the frames from sampleTime on, interleaved in its
  // device's channels. Late or far-early frames are dropped and counted;
  // returns how many. Audio rendered when it was asked for, a period before
  // it is handed over (renderedEarlier), was made under the mute in force
  // then: a mute that ended meanwhile keeps it off the device too.
  std::size_t supply(StreamID id, std::uint64_t sampleTime, const float* samples, std::size_t count,
                     bool renderedEarlier = false);
  // Some player of the device has not sent all of the device's next period yet.
  bool awaitsAudio(AudioObjectID device) const;

  // Ends the streams whose device is gone or dead or changed format; tick does
  // this first. takeEnded hands them over once.
  void checkStreams();
  std::vector<EndedStream> takeEnded();

  // PIDs whose process objects players made; the server watches them.
  std::vector<pid_t> playerPIDs() const;
  // The process has ended: its process object leaves the process list.
  void processEnded(pid_t pid);

  PeriodOutput tick(AudioObjectID device);

  // The devices whose clocks run: each device with a stream, except that an
  // aggregate runs on the clock of the device its taps hear (the default
  // output device) and brings that clock with it.
  std::vector<AudioObjectID> activeDevices() const;
  // What one period of a clock ticks, in order: its own device, then the
  // recorded aggregates that run on it.
  std::vector<AudioObjectID> devicesOnClock(AudioObjectID clock) const;
  // Frames in one 10 ms period at the device's nominal rate.
  std::uint32_t periodFrames(AudioObjectID device) const;

 private:
  struct Stream {
    Owner owner = 0;
    StreamKind kind = StreamKind::play;
    AudioObjectID device = 0;
    AudioObjectID process = 0;
    double rate = 0;
    std::uint32_t channels = 0;
    std::optional<PlayerQueue> queue;  // players
    // A player's process was muted on the device when last looked at; what
    // it had queued before its mute ended stays off the device.
    bool muted = false;
    std::uint64_t silentUntil = 0;
  };

  // Why the stream cannot go on (0 when it can).
  OSStatus endReason(const Stream& stream) const;
  AudioObjectID playerProcess(pid_t pid);
  void updateRunning(AudioObjectID device);
  void endStream(std::map<StreamID, Stream>::iterator stream);
  bool recorded(AudioObjectID aggregate) const;
  // The device whose clock the stream's device runs on.
  AudioObjectID clockOf(AudioObjectID device) const;
  bool mutedOnDevice(AudioObjectID process) const;
  // Notes the player's mute now; returns it.
  bool followMute(Stream& player);
  void playerPeriod(AudioObjectID device, std::uint32_t frames, PeriodOutput& out);
  void aggregatePeriod(const AudioObject& aggregate, std::uint32_t frames, PeriodOutput& out);

  Machine& machine_;
  std::map<StreamID, Stream> streams_;
  StreamID nextStream_ = 1;
  std::map<AudioObjectID, std::uint64_t> sampleTimes_;
  // Audio waiting in each (aggregate, tap) for the aggregate's clock.
  std::map<std::pair<AudioObjectID, AudioObjectID>, TapFeed> feeds_;
  // Process objects made for players, by PID.
  std::map<pid_t, AudioObjectID> playerProcesses_;
  std::vector<EndedStream> ended_;
};

}  // namespace audio_server
