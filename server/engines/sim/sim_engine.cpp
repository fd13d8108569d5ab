/*
 * Drives the simulated machine from timers: an expired timer adds owed periods to its clock, and
 * each owed period ticks the router for the devices on that clock. Recorded audio, render requests
 * and stream ends queue up as traffic until the server takes them, while players with a shared
 * block are asked through it instead. A period may be held back briefly for a player's answer, and
 * the engine then reports how soon it wants to be called again. Whatever changes the streams must
 * be followed by syncClocks, which matches timers, owed periods and shared players to the router's
 * state.
 */
#include "server/engines/sim/sim_engine.h"

#include <sys/epoll.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace audio_server {

namespace {

int newEpoll() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) throw std::runtime_error("epoll_create1 failed");
  return fd;
}

}  // namespace

// Members are initialised in the order the class declares them, so clockSet_ must stay declared
// before clocks_, which takes its descriptor.
SimEngine::SimEngine(Machine& machine)
    : machine_(machine),
      router_(machine),
      clockSet_(newEpoll()),
      clocks_(clockSet_.get(), 0),
      shared_(machine) {}

bool SimEngine::dispatch() {
  epoll_event events[64];
  const int n = ::epoll_wait(clockSet_.get(), events, 64, 0);
  // The tag is 0 here and the low 32 bits hold the timer's descriptor.
  for (int i = 0; i < n; ++i) onClock(static_cast<int>(events[i].data.u64 & 0xffffffffU));
  return true;
}

void SimEngine::catchUp() {
  // Players' answers may have come in for periods a late clock still owes.
  playOwed();
  endStreams();
}

OSStatus SimEngine::start(Owner owner, StreamKind kind, AudioObjectID device, pid_t pid, bool sharedAudio,
                          StreamID& id, StreamFormat& format) {
  const OSStatus status = router_.startStream(owner, kind, device, pid, id, format);
  // A player whose block cannot be made is taken out of the router again, so a failed start leaves
  // no stream behind.
  if (status == 0 && kind == StreamKind::play && sharedAudio && !shared_.add(router_, id, format)) {
    router_.stopStream(id);
    id = 0;
    syncClocks();
    return kAudioHardwareUnspecifiedError;
  }
  syncClocks();
  // A new player is asked for the periods up to its lead at once, so one is always ready.
  if (status == 0 && kind == StreamKind::play && !sharedAudio) {
    // With 480-frame periods the requests start at first, first + 480 and so on; playPeriod later
    // adds one request at the far end for each period played.
    const std::uint64_t first = router_.nextSampleTime(id);
    for (std::uint64_t i = 0; i < AudioRouter::kAskAheadPeriods; ++i) {
      traffic_.push_back(
          {owner, wire::RenderRequest{id, first + i * format.periodFrames, format.periodFrames}});
    }
  }
  return status;
}

void SimEngine::stop(StreamID id) {
  router_.stopStream(id);
  syncClocks();
}

void SimEngine::removeOwner(Owner owner) {
  router_.removeOwner(owner);
  syncClocks();
}

std::optional<Owner> SimEngine::ownerOf(StreamID id) const { return router_.ownerOf(id); }

void SimEngine::supply(StreamID id, std::uint64_t sampleTime, const float* samples, std::size_t count) {
  router_.supply(id, sampleTime, samples, count);
}

std::vector<StreamTraffic> SimEngine::take() {
  std::vector<StreamTraffic> taken;
  taken.swap(traffic_);
  return taken;
}

std::vector<pid_t> SimEngine::playerPIDs() const { return router_.playerPIDs(); }

void SimEngine::processEnded(pid_t pid) {
  router_.processEnded(pid);
  syncClocks();
}

void SimEngine::endStreams() {
  router_.checkStreams();
  const auto ended = router_.takeEnded();
  if (ended.empty()) return;
  for (const auto& end : ended) traffic_.push_back({end.owner, wire::StreamEnd{end.stream, end.status}});
  syncClocks();
}

void SimEngine::syncClocks() {
  const auto active = router_.activeDevices();
  clocks_.sync(active);
  shared_.forgetEnded(router_);
  // A clock that stops loses its debt, so it owes nothing when it starts again.
  std::erase_if(
      owed_, [&](const auto& o) { return std::find(active.begin(), active.end(), o.first) == active.end(); });
}

void SimEngine::onClock(int fd) {
  // Handling an earlier event of the same batch can end streams and stop this clock, so its
  // descriptor may no longer be known.
  const auto clock = clocks_.deviceOf(fd);
  if (!clock) return;
  // With 3 periods owed and 60 more expired, 50 stay owed and 13 are counted as skipped.
  machine_.losses(*clock).skippedPeriods += owed_[*clock].add(clocks_.expirations(fd));
  playOwed();
}

void SimEngine::playOwed() {
  bool played = false;
  // Read once for the whole pass: a shared request sent during the pass is due after this time, so
  // the next period waits for it unless the answer is already in.
  const auto now = OwedPeriods::Clock::now();
  wakeAt_.reset();
  const auto wakeBy = [this](OwedPeriods::Clock::time_point when) {
    if (!wakeAt_ || when < *wakeAt_) wakeAt_ = when;
  };
  for (auto& [clock, owed] : owed_) {
    while (owed.owed() > 0) {
      const auto sharedWait = shared_.take(router_, clock, now);
      // The deadline rests on the period played kAskAheadPeriods ago. In a catch-up that many
      // periods can play at once; the next was requested in this same pass, so it waits if the
      // router still lacks audio.
      const bool socketWaits = now < owed.deadline() && router_.awaitsAudio(clock);
      if (sharedWait || socketWaits) {
        if (sharedWait) wakeBy(*sharedWait);
        if (socketWaits) wakeBy(owed.deadline());
        // Ends this clock's turn but not the pass; other clocks still play what they owe.
        break;
      }
      playPeriod(clock);
      owed.played(now);
      played = true;
    }
  }
  // Streams are ended after the loop because syncClocks erases from owed_, which the loop walks.
  // It also queues a stream's last audio ahead of its end.
  if (!played) return;
  // Streams the periods found ended; this also stops the clocks of idle devices.
  endStreams();
}

void SimEngine::playPeriod(AudioObjectID clock) {
  for (const AudioObjectID device : router_.devicesOnClock(clock)) {
    PeriodOutput out = router_.tick(device);
    for (auto& [stream, samples] : out.recorded) {
      if (const auto owner = router_.ownerOf(stream)) {
        traffic_.push_back({*owner, wire::AudioFrame{stream, out.sampleTime, std::move(samples)}});
      }
    }
    const std::uint32_t frames = router_.periodFrames(device);
    for (const auto stream : out.wantAudio) {
      // For a period at 4800 with 480 frames, a shared player is next asked for 5280, while a
      // socket player is asked kAskAheadPeriods periods ahead.
      if (shared_.has(stream)) {
        shared_.ask(stream, out.sampleTime + frames, frames);
      } else if (const auto owner = router_.ownerOf(stream)) {
        traffic_.push_back(
            {*owner,
             wire::RenderRequest{
                 stream, out.sampleTime + std::uint64_t{AudioRouter::kAskAheadPeriods} * frames, frames}});
      }
    }
  }
}

// Gives -1 when no period is held back, which poll and epoll_wait take as no timeout, and 0 once
// the time has passed; 2.1 ms left gives 3.
int SimEngine::wakeWithinMs() const {
  if (!wakeAt_) return -1;
  const auto left = *wakeAt_ - OwedPeriods::Clock::now();
  if (left <= OwedPeriods::Clock::duration::zero()) return 0;
  // Rounded up: waking before the deadline would only spin.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace audio_server
