#pragma once
// A headless PipeWire + WirePlumber + pipewire-pulse of the test process's own, in fresh 0700
// runtime, config and state directories, so that parallel test processes never
// meet: the config in tests/pipewire/config makes a dummy driver, the sinks
// "speakers" (the default) and "headphones" and the 440 Hz source
// "microphone". It waits until WirePlumber has chosen a default sink and the
// PulseAudio socket answers, and stops the daemons by PID. Nothing here skips: a machine without PipeWire
// fails.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace testsupport {

using Environment = std::map<std::string, std::optional<std::string>>;

class PrivatePipeWire {
 public:
  PrivatePipeWire();  // started and ready, or std::runtime_error
  ~PrivatePipeWire();
  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  // SIGTERM to pipewire-pulse, WirePlumber, then PipeWire, each reaped (SIGKILL after 5 s).
  void stop();
  // SIGKILL to PipeWire, WirePlumber and pipewire-pulse at once, each reaped:
  // a crash, or a restart after an update. PipeWire's socket file stays.
  void kill();
  // A fresh start in the same directories (WirePlumber forgets its state).
  void start();
  bool running() const { return pipewirePid_ > 0; }
  // WirePlumber SIGKILLed, reaped and started again (its state kept, as a crash leaves it).
  void restartWirePlumber();

  // The environment that leads PipeWire's clients, the helper and the server
  // to this instance and nothing else: the private XDG directories, no
  // PIPEWIRE_REMOTE, PIPEWIRE_RUNTIME_DIR, D-Bus or named server socket.
  const Environment& env() const { return env_; }
  const std::string& runtimeDir() const { return runtimeDir_; }
  // Scratch space beside the daemons', removed with them.
  const std::string& scratchDir() const { return scratchDir_; }
  pid_t pipewirePid() const { return pipewirePid_; }
  pid_t wireplumberPid() const { return wireplumberPid_; }
  pid_t pulsePid() const { return pulsePid_; }
  // Where PulseAudio clients (pactl, paplay, browsers) find the instance's pipewire-pulse.
  std::string pulseSocket() const { return runtimeDir_ + "/pulse/native"; }

  // A PipeWire tool (pw-dump, wpctl, ...) found on PATH, run against this instance.
  ProcessResult tool(const std::string& name, const std::vector<std::string>& args,
                     RunOptions opts = {}) const;

 private:
  void waitReady();
  // The daemon started in its own process, its output in the daemons' log.
  pid_t spawnDaemon(const std::string& program, const std::vector<std::string>& args);

  std::string root_, runtimeDir_, configDir_, stateDir_, scratchDir_;
  Environment env_;
  pid_t pipewirePid_ = -1;
  pid_t wireplumberPid_ = -1;
  pid_t pulsePid_ = -1;
};

// The program's path on PATH; std::runtime_error when there is none.
std::string programOnPath(const std::string& name);

}  // namespace testsupport
