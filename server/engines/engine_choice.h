#pragma once
// Which engine `serve` runs: asked for by name, or picked by what answers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/engines/engine.h"

namespace audio_server {

class Machine;

enum class EngineChoice { sim, pipewire, automatic };

// "sim", "pipewire" or "auto"; none for any other name.
std::optional<EngineChoice> engineChoiceNamed(std::string_view name);

// How long a PipeWire daemon has to answer before `auto` looks at whether the user runs PipeWire.
inline constexpr std::chrono::milliseconds kPipeWireAnswerBound{1000};
// How long `auto` waits for a daemon the user evidently runs (its socket is
// there but refuses, or our previous server lost it): a restart takes well
// under a second, a supervisor's restart delay a few.
inline constexpr std::chrono::milliseconds kPipeWireWaitBound{10000};

// What the server does meanwhile, so that its clients are not held past their own waits.
class EngineWait {
 public:
  virtual ~EngineWait() = default;
  // Returns once `fd` (-1: none) is readable or `most` has passed.
  virtual void pause(int fd, std::chrono::milliseconds most) = 0;
};

struct AutoChoice {
  std::string serverDirectory;     // where our previous server left its lost-daemon marker
  std::string mutedStreamsRecord;  // where a pipewire engine keeps what a dead server must give back
  EngineWait* wait = nullptr;
};

// The engine to serve the machine with. `auto`: pipewire when a daemon
// answers within kPipeWireAnswerBound; when none does but the user runs
// PipeWire, pipewire as soon as it answers within kPipeWireWaitBound; else a
// simulated machine that hands over once PipeWire answers. Null with *error
// set when the engine asked for by name cannot run.
std::unique_ptr<Engine> openEngine(EngineChoice choice, Machine& machine, const AutoChoice& how,
                                   std::string* error);

}  // namespace audio_server
