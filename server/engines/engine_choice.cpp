#include "server/engines/engine_choice.h"

#include <algorithm>

#include "server/engines/lost_daemon_marker.h"
#include "server/engines/pipewire/pipewire_engine.h"
#include "server/engines/pipewire_presence.h"
#include "server/engines/stand_in_engine.h"
#include "server/server/server_log.h"

namespace audio_server {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The socket appears on bind, a moment before the daemon listens; with no
// watch at all, this is the whole retry.
constexpr milliseconds kRecheck{100};

void chose(std::string_view engine, const std::string& why) {
  note({{"event", "engine_chosen"}, {"engine", std::string(engine)}, {"why", why}});
}

// Waits for the daemon the user runs; null once the bound has passed.
std::unique_ptr<Engine> awaitPipeWire(Machine& machine, const std::optional<PipeWireSocket>& socket,
                                      const AutoChoice& how, std::string* why) {
  // The deadline is fixed once and left is recomputed from it each round, so slow attempts use up
  // the same bound as pauses.
  const auto end = Clock::now() + kPipeWireWaitBound;
  std::optional<DirectoryWatch> directory;
  if (socket) directory.emplace(socket->directory);
  for (auto left = kPipeWireWaitBound; left.count() > 0;
       left = std::chrono::duration_cast<milliseconds>(end - Clock::now())) {
    // With a known socket an attempt is made only once it listens; without one, each round has to
    // try. Near the end the attempt is shortened too: with 300 ms left it gets 300 ms, not the
    // full second.
    if (!socket || socket->listens()) {
      auto engine = pw::PipeWireEngine::open(machine, std::min(kPipeWireAnswerBound, left),
                                             how.mutedStreamsRecord, why);
      if (engine) return engine;
    }
    const int fd = directory ? directory->fd() : -1;
    // A directory watch wakes the pause early, so it may last up to a second; without a watch the
    // loop looks again every 100 ms.
    how.wait->pause(fd, fd >= 0 ? std::min(left, milliseconds(1000)) : std::min(left, kRecheck));
    if (directory) directory->drain();
    // A change may be the bind before listen: look once more shortly after.
    if (socket && !socket->listens()) how.wait->pause(-1, std::min(left, kRecheck));
  }
  return nullptr;
}

std::unique_ptr<Engine> openAutomatic(Machine& machine, const AutoChoice& how) {
  std::string why;
  if (auto engine = pw::PipeWireEngine::open(machine, kPipeWireAnswerBound, how.mutedStreamsRecord, &why)) {
    clearDaemonLost(how.serverDirectory);
    chose("pipewire", "a PipeWire daemon answers");
    return engine;
  }
  const auto socket = PipeWireSocket::current();
  const bool socketThere = socket && socket->exists();
  const bool lost = daemonLostRecently(how.serverDirectory);
  if ((socketThere || lost) && how.wait != nullptr) {
    note({{"event", "waiting_for_pipewire"},
          {"why", socketThere ? "PipeWire's socket is there but no daemon answers: " + why
                              : "the previous server lost the PipeWire daemon"},
          {"bound_s", std::chrono::duration<double>(kPipeWireWaitBound).count()}});
    auto engine = awaitPipeWire(machine, socket, how, &why);
    // Cleared whether or not the daemon came back, so the same loss does not make the next server
    // wait again.
    clearDaemonLost(how.serverDirectory);
    if (engine) {
      chose("pipewire", "the PipeWire daemon answered again");
      return engine;
    }
    why = "PipeWire did not answer within the wait: " + why;
  }
  chose("sim", "no PipeWire daemon answers (" + why + "); the simulated machine serves until one does");
  return std::make_unique<StandInEngine>(machine, socket);
}

}  // namespace

std::optional<EngineChoice> engineChoiceNamed(std::string_view name) {
  if (name == "sim") return EngineChoice::sim;
  if (name == "pipewire") return EngineChoice::pipewire;
  if (name == "auto") return EngineChoice::automatic;
  return std::nullopt;
}

std::unique_ptr<Engine> openEngine(EngineChoice choice, Machine& machine, const AutoChoice& how,
                                   std::string* error) {
  if (choice == EngineChoice::sim) {
    chose("sim", "asked for");
    return std::make_unique<SimEngine>(machine);
  }
  if (choice == EngineChoice::automatic) return openAutomatic(machine, how);
  std::string why;
  // One attempt and no fallback: a caller who named this engine gets null and the reason, not a
  // simulated machine.
  if (auto engine = pw::PipeWireEngine::open(machine, kPipeWireAnswerBound, how.mutedStreamsRecord, &why)) {
    chose("pipewire", "asked for");
    return engine;
  }
  *error = "the pipewire engine cannot run: " + why;
  return nullptr;
}

}  // namespace audio_server
