#pragma once
// pipewire-pulse serves each PulseAudio application over a PipeWire
// connection of its own, so PipeWire's credentials on that client name the
// pipewire-pulse daemon, not the application. The application's own PID is
// the one it declared to pipewire-pulse (libpulse sends getpid()), which
// pipewire-pulse passes on as application.process.id without checking it.
//
// It is believed only from a client whose socket peer, as PipeWire's kernel
// credentials show it (pipewire.sec.pid, which no client can set), runs
// PipeWire's own executable and which says it is pipewire-pulse, and only
// when it names a live process of the same user. Any other client, native
// ones included, is the process at its end of the socket, whatever it
// claims.

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace audio_server::pw {

// The process a client speaks for; none when it speaks for itself only.
// `clientApi` and `declaredPid` are the client's client.api and
// application.process.id properties (null when absent).
std::optional<pid_t> relayedProcess(pid_t peerPid, const char* clientApi, const char* declaredPid);

// Whether the file name is that of PipeWire's daemon (pipewire-pulse is the
// same executable under another name on most systems).
bool isPipeWireExecutable(std::string_view fileName);

}  // namespace audio_server::pw
