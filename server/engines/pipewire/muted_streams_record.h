#pragma once
// The streams the server has taken off their sinks, kept in a file beside its socket: a server
// that dies (SIGKILL) cannot put them back, and the session manager, believing them still
// linked, never does. The next server reads it as it starts and puts them back.

#include <cstdint>
#include <string>
#include <vector>

namespace audio_server::pw {

struct MutedStream {
  std::uint64_t streamSerial = 0;  // object.serial: unique while the daemon runs
  std::string streamName;          // node.name, so a later daemon's serial cannot match by chance
  std::string sinkName;            // node.name of the sink it played on
  bool operator==(const MutedStream&) const = default;
};

class MutedStreamsRecord {
 public:
  // An empty path keeps nothing.
  explicit MutedStreamsRecord(std::string path) : path_(std::move(path)) {}

  // What an earlier server left; nothing when there is no record or it cannot be read.
  std::vector<MutedStream> read() const;
  // Replaces the record; an empty list removes it. Whether it was kept.
  bool write(const std::vector<MutedStream>& streams);

 private:
  std::string path_;
  std::vector<MutedStream> written_;
  bool present_ = true;  // a file may be there from an earlier server until the first write
};

}  // namespace audio_server::pw
