/*
 * Decides which process a PipeWire client stands for, cross-checking what it declares about itself
 * against its socket peer's executable and the owners of both processes.
 */
#include "server/engines/pipewire/relayed_process.h"

#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <string>

#include "server/engines/pipewire/pipewire_stream.h"

namespace audio_server::pw {

namespace {

std::optional<uid_t> ownerOf(pid_t pid) {
  struct stat status {};
  const std::string path = "/proc/" + std::to_string(pid);
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status.st_uid;
}

}  // namespace

bool isPipeWireExecutable(std::string_view fileName) {
  // A daemon still running after its package was upgraded.
  constexpr std::string_view kReplaced = " (deleted)";
  // Linux appends this to the target of /proc/<pid>/exe once the running file is unlinked, so
  // "pipewire (deleted)" is compared as "pipewire".
  if (fileName.ends_with(kReplaced)) fileName.remove_suffix(kReplaced.size());
  return fileName == "pipewire" || fileName == "pipewire-pulse";
}

std::optional<pid_t> relayedProcess(pid_t peerPid, const char* clientApi, const char* declaredPid) {
  if (peerPid <= 0 || clientApi == nullptr || std::strcmp(clientApi, "pipewire-pulse") != 0 ||
      declaredPid == nullptr) {
    return std::nullopt;
  }
  pid_t declared = 0;
  const char* end = declaredPid + std::strlen(declaredPid);
  const auto [at, error] = std::from_chars(declaredPid, end, declared);
  // The whole string must be a positive number: "12x" parses as 12 but stops short of the end, an
  // empty string gives an error, and "0" fails the last test.
  if (error != std::errc() || at != end || declared <= 0) return std::nullopt;
  if (!isPipeWireExecutable(executableName(peerPid))) return std::nullopt;
  const auto relay = ownerOf(peerPid);
  const auto named = ownerOf(declared);
  if (!relay || !named || *relay != *named) return std::nullopt;
  return declared;
}

}  // namespace audio_server::pw
