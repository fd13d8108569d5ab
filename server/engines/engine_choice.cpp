#include "server/engines/engine_choice.h"

#include "server/engines/pipewire/pipewire_engine.h"

namespace audio_server {

std::optional<EngineChoice> engineChoiceNamed(std::string_view name) {
  if (name == "sim") return EngineChoice::sim;
  if (name == "pipewire") return EngineChoice::pipewire;
  if (name == "auto") return EngineChoice::automatic;
  return std::nullopt;
}

std::unique_ptr<Engine> openEngine(EngineChoice choice, Machine& machine, const std::string& socketPath,
                                   std::string* error) {
  if (choice == EngineChoice::sim) return std::make_unique<SimEngine>();
  std::string why;
  auto engine = pw::PipeWireEngine::open(machine, kPipeWireAnswerBound, socketPath + ".muted-streams", &why);
  if (engine) return engine;
  if (choice == EngineChoice::automatic) return std::make_unique<SimEngine>();
  *error = "the pipewire engine cannot run: " + why;
  return nullptr;
}

}  // namespace audio_server
