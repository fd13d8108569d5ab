#pragma once
// Whether the user runs PipeWire, seen from outside the daemon: its socket
// where libpipewire looks for it (PIPEWIRE_REMOTE, else "pipewire-0", in
// PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR), and whether anything listens
// there. A socket file that refuses belongs to a daemon that is restarting or
// was killed: the user runs PipeWire, it just does not answer yet.

#include <optional>
#include <string>

#include "posix/directory_watch.h"
#include "posix/unique_fd.h"

namespace audio_server {

struct PipeWireSocket {
  std::string directory;
  std::string path;

  // Nothing when no runtime directory is named.
  static std::optional<PipeWireSocket> current();

  bool exists() const;
  // A connect succeeds: a daemon listens (it may still not answer).
  bool listens() const;
};

using posix::DirectoryWatch;

}  // namespace audio_server
