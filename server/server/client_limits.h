#pragma once
// What the server holds for its clients, bounded for each client and for all
// of them together, so that neither one client nor a crowd of them can make
// it grow without limit. A client over a bound is dropped with its listeners.
//
// Per client: a partial frame of at most wire::kMaxBody (4 MiB) plus one read,
// kMaxPendingOutput of output it has not taken, kMaxListeners listeners.
// Answers alone never take a client there: with kPauseReadingOutput of output
// waiting, its requests are left unread until it takes some, and no answer is
// larger than a frame (wire::kMaxBody). What still fills it is audio and
// notifications it does not take.
// All clients together: kMaxClientMemory of partial frames, queued output and
// listeners (each counted at kListenerBytes); over it, the client holding the
// most is dropped until the rest fits.
//
// Per process (its PID as the kernel saw it connect): kMaxConnectionsPerProcess
// connections; one more is closed as soon as it is accepted.
// Idle: a connection that holds no listener and never started a stream, and
// has sent nothing for the server's client-idle period (kDefaultClientIdle
// unless `serve --client-idle` says otherwise), is closed. The helper meets
// either as a server that hung up, and connects again when it next calls.
//
// The helper's calls are a few hundred bytes and a watcher holds five
// listeners; a recorder of 8 channels at 48 kHz takes 15 KiB per period. A
// helper holds one connection, and one more for each stream it plays or
// records.

#include <chrono>
#include <cstddef>

namespace audio_server {

inline constexpr std::size_t kMaxPendingOutput = 16U << 20;
inline constexpr std::size_t kPauseReadingOutput = kMaxPendingOutput / 2;
inline constexpr std::size_t kMaxListeners = 16384;
// A listener's entry in the machine's table and its notices, rounded up.
inline constexpr std::size_t kListenerBytes = 128;
inline constexpr std::size_t kMaxClientMemory = 32U << 20;
// Read from one client per wakeup, so one fast sender cannot hold the loop.
inline constexpr std::size_t kMaxReadPerWakeup = 1U << 20;
inline constexpr std::size_t kMaxConnectionsPerProcess = 64;
inline constexpr std::chrono::seconds kDefaultClientIdle{60};

}  // namespace audio_server
