#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>

#include "app/constants.h"
#include "app/helper_error.h"
#include "app/json_line.h"
#include "app/vocabulary.h"
#include "coreaudio/lookup.h"
#include "coreaudio/optional_read.h"
#include "coreaudio/properties.h"
#include "monitor/default_output_fields.h"
#include "monitor/monitor_commands.h"
#include "platform/audio_system.h"
#include "platform/main_queue.h"
#include "platform/wait_budget.h"
#include "taps/removal_retries.h"
#include "taps/tap_building.h"

namespace tavrin {

namespace {

constexpr std::uint64_t kPollIntervalNs = 500'000'000;
constexpr std::uint64_t kAliveRecheckNs = 50'000'000;

// TAVRIN_GUARD_PATIENCE (seconds) shortens the wait for an audio system
// that does not answer, so that tests can see its end.
std::chrono::milliseconds removalPatience() {
  const char* text = std::getenv("TAVRIN_GUARD_PATIENCE");
  char* end = nullptr;
  const double seconds = text != nullptr ? std::strtod(text, &end) : -1;
  if (text == nullptr || end == text || *end != '\0' || !(seconds >= 0) || seconds > 3600) {
    return kUnansweredRemovalPatience;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// Every handler runs on the main queue, one at a time, so the state needs no lock.
class Guard {
 public:
  Guard(const Options& options, hal::Uuid tapUUID)
      : options_(options), tapUUID_(tapUUID), parentPID_(*options.parentPID) {}

  void start() {
    auto& queue = platform::MainQueue::main();
    queue.addSignalSource(SIGTERM, [this] { terminate(); });
    queue.addProcessExitSource(parentPID_, [this] { finish(); });
    queue.addTimer(kPollIntervalNs, kPollIntervalNs, [this] { pollParent(); });
    platform::addPropertyListener(systemObject, addr(kAudioHardwarePropertyDefaultOutputDevice),
                                  [] { guardEmit(defaultOutputChangedEvent()); });
    platform::addPropertyListener(systemObject, addr(kAudioHardwarePropertyDevices),
                                  [this] { attachAlive(); });
    attachAlive();
    // From here each call is bounded on its own: guarding has no end to budget for.
    platform::unlimitWaiting();
    guardEmit(Json{{"event", "guarding"}, {"parent_pid", parentPID_}, {"pid", ::getpid()}});
  }

 private:
  void terminate() {
    if (finished_) return;
    finished_ = true;
    exitAfterLastLine(Json{{"event", "terminated"}});
  }

  void pollParent() {
    // EPERM means the process exists but is someone else's: still alive.
    if (::kill(parentPID_, 0) != 0 && errno == ESRCH) finish();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    Json line{{"event", "destroyed"}};
    if (const auto failure = removePairOnceAnswered(options_.aggregateUID, tapUUID_, removalPatience())) {
      line["error"] = *failure;
    }
    exitAfterLastLine(line);
  }

  // Follows an aggregate recreated under the same UID: the new ID gets its own listener.
  void attachAlive() {
    std::vector<AudioObjectID> devices;
    try {
      devices = findAggregates(options_.aggregateUID);
    } catch (const HelperError&) {
      // An unreadable device list: the next device-list change tries again.
    }
    for (const AudioObjectID device : devices) {
      if (attached_.contains(device)) continue;
      const OSStatus status = platform::addPropertyListener(device, addr(kAudioDevicePropertyDeviceIsAlive),
                                                            [device] { aliveChanged(device); });
      if (status == 0) attached_.insert(device);
    }
  }

  static void aliveChanged(AudioObjectID device) {
    Json line{{"event", "aggregate_alive_changed"}, {"agg", device}};
    std::uint32_t alive = 0;
    OSStatus status = readScalarInto(device, addr(kAudioDevicePropertyDeviceIsAlive), alive);
    if (status == 0) {
      line["alive"] = alive != 0;
    } else {
      line["alive"] = false;
      line["err"] = HelperError::osStatus(std::string(kGetProperty), status).what();
    }
    // Read again 50 ms later, the main queue serving everything else meanwhile.
    platform::MainQueue::main().addTimer(kAliveRecheckNs, 0, [device, line]() mutable {
      std::uint32_t again = 0;
      const OSStatus recheck = readScalarInto(device, addr(kAudioDevicePropertyDeviceIsAlive), again);
      line["alive_50ms"] = recheck == 0 ? Json(again != 0) : Json("err");
      guardEmit(line);
    });
  }

  const Options options_;
  const hal::Uuid tapUUID_;
  const pid_t parentPID_;
  bool finished_ = false;
  std::set<AudioObjectID> attached_;
};

}  // namespace

void cmdGuard(const Options& options) {
  if (!options.parentPID) throw HelperError::badArgs("--parent-pid is required");
  const hal::Uuid uuid = tapUUID(options);

  // SIGINT and SIGHUP stay ignored; SIGTERM is taken over by its source below.
  for (const int signo : {SIGPIPE, SIGINT, SIGHUP, SIGTERM}) ::signal(signo, SIG_IGN);

  // Lives until the process exits.
  auto* guard = new Guard(options, uuid);
  guard->start();
  platform::MainQueue::main().run();
}

}  // namespace tavrin
