#pragma once
// An object the server made in PipeWire through one of its factories. It
// belongs to the server's connection (object.linger = false), so PipeWire
// removes it when the server goes, however it goes; dropping this removes
// it at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/engines/pipewire/pipewire_connection.h"

namespace audio_server::pw {

using Properties = std::vector<std::pair<std::string, std::string>>;

class CreatedObject {
 public:
  // Null when the request cannot even be sent.
  static std::unique_ptr<CreatedObject> make(const Connection& connection, const char* factory,
                                             const char* type, std::uint32_t version,
                                             const Properties& properties);
  ~CreatedObject();
  CreatedObject(const CreatedObject&) = delete;
  CreatedObject& operator=(const CreatedObject&) = delete;

  // The global id once PipeWire has made it.
  std::optional<std::uint32_t> globalId() const { return globalId_; }
  // PipeWire refused it, or it went away under the server.
  bool gone() const { return gone_; }
  pw_proxy* proxy() const { return proxy_; }

 private:
  explicit CreatedObject(const Connection& connection) : connection_(connection) {}
  static void onDestroy(void* data);
  static void onBound(void* data, std::uint32_t id);
  static void onRemoved(void* data);
  static void onError(void* data, int seq, int res, const char* message);

  const Connection& connection_;
  pw_proxy* proxy_ = nullptr;
  spa_hook hook_{};
  std::optional<std::uint32_t> globalId_;
  bool gone_ = false;
};

}  // namespace audio_server::pw
