#pragma once
// Audio through the machine, one device period at a time: players' audio is
// mixed per process into their device; on the default output device each
// tap takes the processes it covers (mixdown to stereo or mono) and feeds the
// aggregates around it; an aggregate's recorders get its taps' audio on its
// own clock. A tap's mute behaviour keeps covered processes off the device:
// always (muted) or while the tap's aggregate is recorded (muted when tapped).
// Pure: the server brings the clocks and the sockets.

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "sim/model/machine.h"

namespace sim {

using StreamID = std::uint32_t;
enum class StreamKind { play, record };

struct StreamFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint32_t periodFrames = 0;
};

// What one period of a device produced.
struct PeriodOutput {
  std::vector<std::pair<StreamID, std::vector<float>>> recorded;  // to recorders
  std::vector<StreamID> wantAudio;                                // players to ask for more
  std::uint64_t sampleTime = 0;                                   // of this period's first frame
};

class AudioRouter {
 public:
  explicit AudioRouter(Machine& machine) : machine_(machine) {}

  // device 0 plays to the default output device. A player's process object
  // (made for its PID if missing) reports output while it plays.
  OSStatus startStream(Owner owner, StreamKind kind, AudioObjectID device, pid_t pid, StreamID& id,
                       StreamFormat& format);
  void stopStream(StreamID id);
  void removeOwner(Owner owner);
  std::optional<Owner> ownerOf(StreamID id) const;

  // A player's audio for coming periods, interleaved in its device's channels.
  void supply(StreamID id, const float* samples, std::size_t count);

  PeriodOutput tick(AudioObjectID device);

  // Devices with a stream: the ones whose clocks run.
  std::vector<AudioObjectID> activeDevices() const;
  // Frames in one 10 ms period at the device's nominal rate.
  std::uint32_t periodFrames(AudioObjectID device) const;

 private:
  struct Stream {
    Owner owner = 0;
    StreamKind kind = StreamKind::play;
    AudioObjectID device = 0;
    AudioObjectID process = 0;
    bool madeProcess = false;
    std::uint32_t channels = 0;
    std::deque<float> pending;  // players: supplied, not yet played
  };

  void updateRunning(AudioObjectID device);
  void endStream(std::map<StreamID, Stream>::iterator stream);
  bool recorded(AudioObjectID aggregate) const;
  bool mutedOnDevice(AudioObjectID process) const;
  void playerPeriod(AudioObjectID device, std::uint32_t frames, PeriodOutput& out);
  void aggregatePeriod(const AudioObject& aggregate, std::uint32_t frames, PeriodOutput& out);

  Machine& machine_;
  std::map<StreamID, Stream> streams_;
  StreamID nextStream_ = 1;
  std::map<AudioObjectID, std::uint64_t> sampleTimes_;
  // Audio waiting in each (aggregate, tap) for the aggregate's clock.
  std::map<std::pair<AudioObjectID, AudioObjectID>, std::deque<float>> feeds_;
};

}  // namespace sim
