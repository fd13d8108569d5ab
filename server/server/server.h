#pragma once
// The audio system's server: one thread, one epoll loop over the listening
// socket, the clients, the termination signals, the engine's descriptor and
// the processes behind players. Idle, it sleeps in epoll_wait until something
// happens: a change in its socket's directory, a timer armed for the nearest
// housekeeping deadline when there is one. It never waits on the engine: a
// call the engine must confirm is answered when it does, while other clients
// are served. The thread keeps audio time, so it
// asks for real-time scheduling.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "posix/directory_watch.h"
#include "posix/unique_fd.h"
#include "server/engines/engine.h"
#include "server/model/machine.h"
#include "server/protocol/wire.h"
#include "server/server/accept_pause.h"
#include "server/server/connection.h"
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
  // The checks due by the housekeeping deadline; false when the server should end.
  bool housekeeping();
  // False (and says why) once the socket path no longer leads to this server.
  bool stillReachable();
  // The timer for the nearest housekeeping deadline, or none when there is none.
  void armHousekeeping();
  // Milliseconds epoll may sleep: an owed period, a bound of the engine's; -1: no limit.
  int waitMs() const;
  bool holdsNothing() const;
  // Closes the clients that hold nothing and have been quiet for too long.
  void closeIdleClients();
  void accept();
  void admit(posix::UniqueFd accepted);
  void readFrom(Connection& connection);
  // Serves the whole frames read so far; false when the connection was closed.
  bool serveFrames(Connection& connection);
  // A player's shared audio block, if its engine made one, leaves with the answer at `at`.
  void passSharedBlock(Connection& connection, const wire::Response& response, std::size_t at);
  // Queues the call's answer and does what follows it; false when the connection was closed.
  bool answer(Connection& connection, const wire::Request& request, const wire::Response& response,
              bool shutdown);
  // Answers the held calls the engine has settled, then serves what their clients sent meanwhile.
  void answerSettled();
  // One settled call: its answer, then what its client sent meanwhile.
  void answerHeld(const Settled& settled);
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
  // What the engine's streams have for their clients; an ended stream's owner is hung up on.
  void deliverEngineStreams();
  void onProcessEvent(int fd);
  void syncWatches();
  // A process that played has ended: its process object goes.
  void processEnded(pid_t pid);
  // Flushes what is queued and closes the connection after it.
  void closeAfterOutput(Connection& connection);
  // False when the engine lost its audio system.
  bool onEngine();
  void receiveAudio(Connection& connection, std::string_view body);
  void watch(int fd, std::uint64_t tag, std::uint32_t events, bool modify = false);

  Machine& machine_;
  Engine& engine_;
  ServerSocket& socket_;
  posix::UniqueFd epoll_;
  posix::UniqueFd signals_;
  std::map<int, std::unique_ptr<Connection>> connections_;  // by descriptor
  std::map<Owner, Connection*> owners_;
  std::map<pid_t, std::size_t> perProcess_;  // connections by peer PID
  std::unique_ptr<ProcessWatch> processes_;
  std::unique_ptr<AcceptPause> acceptPause_;
  Owner nextOwner_ = 1;
  Options options_;
  posix::UniqueFd housekeeping_;
  std::optional<std::chrono::steady_clock::time_point> housekeepingAt_;  // as armed
  std::optional<posix::DirectoryWatch> socketDirectory_;
  std::map<Ticket, Owner> held_;  // held answers, by the engine's ticket
  std::vector<AudioObjectID> loadedDevices_;
  std::vector<AudioObjectID> loadedProcesses_;
  std::chrono::steady_clock::time_point lastBusy_;
  bool shutdown_ = false;
  std::uint64_t requestsAnswered_ = 0;
  std::size_t clientMemory_ = 0;  // the sum of every connection's accounted footprint
};

}  // namespace audio_server
