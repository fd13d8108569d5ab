#include "server/engines/pipewire/created_object.h"

namespace audio_server::pw {

namespace {

pw_proxy_events proxyEvents() {
  pw_proxy_events events{};
  events.version = PW_VERSION_PROXY_EVENTS;
  return events;
}

}  // namespace

std::unique_ptr<CreatedObject> CreatedObject::make(const Connection& connection, const char* factory,
                                                   const char* type, std::uint32_t version,
                                                   const Properties& properties) {
  std::vector<spa_dict_item> items;
  items.reserve(properties.size());
  for (const auto& [key, value] : properties) items.push_back(spa_dict_item{key.c_str(), value.c_str()});
  const spa_dict dict{0, static_cast<std::uint32_t>(items.size()), items.data()};
  std::unique_ptr<CreatedObject> object(new CreatedObject(connection));
  object->proxy_ =
      static_cast<pw_proxy*>(pw_core_create_object(connection.core(), factory, type, version, &dict, 0));
  if (object->proxy_ == nullptr) return nullptr;
  static const pw_proxy_events kEvents = [] {
    pw_proxy_events events = proxyEvents();
    events.destroy = onDestroy;
    events.bound = onBound;
    events.removed = onRemoved;
    events.error = onError;
    return events;
  }();
  connection.library().proxyAddListener(object->proxy_, &object->hook_, &kEvents, object.get());
  return object;
}

CreatedObject::~CreatedObject() {
  if (proxy_ == nullptr) return;
  // The object lives as long as our end of it: destroying the proxy removes it, with no
  // global id to name (a global id PipeWire has already reused would name someone else's).
  spa_hook_remove(&hook_);
  connection_.library().proxyDestroy(proxy_);
}

void CreatedObject::onDestroy(void* data) {
  auto* self = static_cast<CreatedObject*>(data);
  // The connection is ending and takes the proxy with it.
  spa_hook_remove(&self->hook_);
  self->proxy_ = nullptr;
  self->gone_ = true;
}

void CreatedObject::onBound(void* data, std::uint32_t id) {
  static_cast<CreatedObject*>(data)->globalId_ = id;
}

void CreatedObject::onRemoved(void* data) { static_cast<CreatedObject*>(data)->gone_ = true; }

void CreatedObject::onError(void* data, int, int, const char*) {
  static_cast<CreatedObject*>(data)->gone_ = true;
}

}  // namespace audio_server::pw
