#pragma once
// Which engine `serve` runs: asked for by name, or picked by what answers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/engines/engine.h"

namespace audio_server {

enum class EngineChoice { sim, pipewire, automatic };

// "sim", "pipewire" or "auto"; none for any other name.
std::optional<EngineChoice> engineChoiceNamed(std::string_view name);

// How long a PipeWire daemon has to answer before `auto` settles for the simulated machine.
inline constexpr std::chrono::milliseconds kPipeWireAnswerBound{1000};

// The engine to serve the machine with: `auto` takes pipewire when a PipeWire
// daemon answers for this user, else sim. Null with *error set when the
// engine asked for by name cannot run. `socketPath`: the server's socket, beside which an
// engine keeps what must outlive the server's process.
std::unique_ptr<Engine> openEngine(EngineChoice choice, Machine& machine, const std::string& socketPath,
                                   std::string* error);

}  // namespace audio_server
