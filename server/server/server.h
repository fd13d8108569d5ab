#pragma once
// The simulated audio system's server: one thread, one epoll loop over the
// listening socket, the clients, the termination signals, one clock per
// active device and the processes behind players. Idle, it sleeps in
// epoll_wait but for a check of its socket path four times a second. The
// thread keeps audio time, so it asks for real-time scheduling.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "server/engines/engine.h"
#include "server/engines/sim/audio_router.h"
#include "server/engines/sim/device_clocks.h"
#include "server/model/machine.h"
#include "server/server/accept_pause.h"
#include "server/server/connection.h"
#include "server/server/owed_periods.h"
#include "server/server/process_watch.h"
#include "server/server/server_socket.h"

namespace audio_server {

// SIGTERM, SIGINT and SIGHUP held for the server's signal descriptor; done
// before any thread starts (PipeWire's library starts one), so that none of
// them can take a termination signal the server should see.
sigset_t blockTerminationSignals();

// Out of Server, so that its defaults serve as a default argument of Server's.
struct ServerOptions {
  // Holding nothing a client would come back for for this long ends the
  // server; none: it serves until told to stop.
  std::optional<std::chrono::milliseconds> idleExit;
  // A client holding nothing that sends nothing for this long is closed.
  std::chrono::milliseconds clientIdle = kDefaultClientIdle;
};

class Server {
 public:
  using Options = ServerOptions;

  // The machine as loaded now is what "holding nothing" compares with.
  Server(Machine& machine, Engine& engine, ServerSocket& socket, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until SIGTERM, SIGINT or SIGHUP, `ctl shutdown`, the socket path
  // no longer leading here, or the idle period; returns the exit status.
  int run();
  // Clients accepted while the engine was being chosen, served from now on.
  void adopt(std::vector<posix::UniqueFd> clients);

 private:
  // Periodic checks; false when the server should end.
  bool housekeeping();
  bool holdsNothing() const;
  // Closes the clients that hold nothing and have been quiet for too long.
  void closeIdleClients();
  void accept();
  void admit(posix::UniqueFd accepted);
  void readFrom(Connection& connection);
  // Serves the whole frames read so far; false when the connection was closed.
  bool serveFrames(Connection& connection);
  void flush(Connection& connection);
  // Watches the connection for what it waits on now: input unless closing or
  // paused, output while some is queued.
  void rearm(Connection& connection);
  // Serves again the paused clients that have taken enough of their answers.
  void resumeReading();
  void drop(Connection& connection);
  // Counts the connection's footprint into the total.
  void account(Connection& connection);
  // Drops the clients holding the most until the total fits its bound.
  void enforceMemoryBound();
  void deliverNotices();
  // Tells the owners of streams the router ended why, and hangs up on them.
  void endStreams();
  // What the engine's own streams have for their clients.
  void deliverEngineStreams();
  void onProcessEvent(int fd);
  void syncWatches();
  // A process that played has ended: its process object goes.
  void processEnded(pid_t pid);
  // Flushes what is queued and closes the connection after it.
  void closeAfterOutput(Connection& connection);
  void onClock(int fd);
  // False when the engine lost its audio system.
  bool onEngine();
  // Plays the periods the clocks owe that may play now.
  void playOwed();
  // One period of every device on the clock; owners to flush go to `touched`.
  void playPeriod(AudioObjectID clock, std::set<Owner>& touched);
  // Milliseconds epoll may sleep before an owed period must play; -1: no limit.
  int owedWaitMs() const;
  void receiveAudio(Connection& connection, std::string_view body);
  // Queues a frame for the stream's owner; the owner is flushed later.
  Connection* streamOwner(std::uint32_t stream);
  void watch(int fd, std::uint64_t tag, std::uint32_t events, bool modify = false);

  Machine& machine_;
  Engine& engine_;
  ServerSocket& socket_;
  posix::UniqueFd epoll_;
  posix::UniqueFd signals_;
  std::map<int, std::unique_ptr<Connection>> connections_;  // by descriptor
  std::map<Owner, Connection*> owners_;
  std::map<pid_t, std::size_t> perProcess_;  // connections by peer PID
  AudioRouter router_;
  std::unique_ptr<DeviceClocks> clocks_;
  std::map<AudioObjectID, OwedPeriods> owed_;  // by clock device
  std::unique_ptr<ProcessWatch> processes_;
  std::unique_ptr<AcceptPause> acceptPause_;
  Owner nextOwner_ = 1;
  Options options_;
  posix::UniqueFd housekeeping_;
  std::vector<AudioObjectID> loadedDevices_;
  std::vector<AudioObjectID> loadedProcesses_;
  std::chrono::steady_clock::time_point lastBusy_;
  bool shutdown_ = false;
  std::uint64_t requestsAnswered_ = 0;
  std::size_t clientMemory_ = 0;  // the sum of every connection's accounted footprint
};

}  // namespace audio_server
