/*
 * Mirrors the PipeWire daemon's graph into a plain Graph and sends a few changes back. Registry
 * events add and erase nodes, ports, links and clients; nodes, clients and metadata are also
 * bound, and the listeners on those proxies fill in what the registry does not say. open() sets up
 * loop, context, core and registry in that order, then waits for two roundtrips so that the caller
 * starts with a filled graph. Later events are handled while dispatch() or a bounded wait iterates
 * the loop, and callbacks that touch the graph raise its generation. A timer on the same loop
 * rereads the default devices.
 */
#include "server/engines/pipewire/pipewire_connection.h"

#include <pipewire/extensions/metadata.h>
#include <spa/param/audio/format.h>
#include <spa/param/props.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "server/engines/pipewire/graph_mapping.h"
#include "server/engines/pipewire/relayed_process.h"

namespace audio_server::pw {

namespace {

using std::chrono::milliseconds;

// Caps the work of one dispatch() call, so a flood of events cannot hold up the caller's other
// duties.
constexpr int kIterationsPerDispatch = 64;
// WirePlumber's "default" metadata lives in WirePlumber, and PipeWire 0.3.65 has it replay its
// keys to a client that binds it; until that client's replay is done, changes reach that client
// alone, and every client bound before misses them. Whenever the defaults may have moved, the
// server binds the metadata afresh, once the graph has been quiet a moment and again later.
constexpr long kRereadSoonNs = 250'000'000;
// Counted from the first reread, not from the cause: a device that comes at 0 s leads to rereads
// at about 0.25 s and 1.75 s, unless another cause starts the count over.
constexpr long kRereadLaterNs = 1'500'000'000;
constexpr int kRereads = 2;

const char* lookup(const spa_dict* props, const char* key) {
  return props == nullptr ? nullptr : spa_dict_lookup(props, key);
}

std::string text(const spa_dict* props, const char* key) {
  const char* value = lookup(props, key);
  return value == nullptr ? std::string() : std::string(value);
}

// The whole string has to be the number: "48000" gives 48000, while "48000 Hz", an empty string
// and a value out of T's range give none. from_chars ignores the locale, so a decimal point is
// read the same everywhere.
template <class T>
std::optional<T> number(const char* value) {
  if (value == nullptr) return std::nullopt;
  T parsed{};
  const char* end = value + std::strlen(value);
  const auto [at, error] = std::from_chars(value, end, parsed);
  if (error != std::errc() || at != end) return std::nullopt;
  return parsed;
}

// Devices, streams, the aggregates' feeds, which the server finds by name, and every other Audio/
// node (virtual ones), whose names a recorder may pick as well.
bool isAudioNode(const char* mediaClass) {
  return mediaClass != nullptr && (std::string_view(mediaClass).starts_with("Audio/") ||
                                   isStreamClass(mediaClass) || mediaClass == kFeedMediaClass);
}

// A port's channel; older ports say it only in their name ("playback_FL").
std::string portChannel(const spa_dict* props) {
  if (const char* channel = lookup(props, PW_KEY_AUDIO_CHANNEL)) return channel;
  // The last underscore counts, so "playback_FL" gives "FL" and a longer "my_port_FR" gives "FR".
  // A name without one gives an empty channel.
  const std::string name = text(props, PW_KEY_PORT_NAME);
  const auto cut = name.rfind('_');
  return cut == std::string::npos ? std::string() : name.substr(cut + 1);
}

enum class Kind { node, client, metadata };

}  // namespace

// A proxy bound to one global, with the listeners that fill the graph from it.
struct BoundObject {
  // The owner holds this object in its map and so outlives it. Callbacks get the BoundObject's
  // address as their data and reach the graph through here.
  Connection::Objects* owner = nullptr;
  Kind kind = Kind::node;
  std::uint32_t id = 0;
  // Empty except for metadata, where it decides how keys are read and which values are cleared.
  std::string metadataName;
  pw_proxy* proxy = nullptr;  // null once PipeWire has destroyed it
  // Both hooks are linked into the proxy's listener lists while it lives, so they have to be
  // removed before this object is freed.
  spa_hook objectHook{};
  spa_hook proxyHook{};
};

// Owns what was obtained from PipeWire. The handles stay null until open() has reached their step,
// so the destructor also cleans up after an open() that stopped halfway. It goes from the
// dependent to the depended on: proxies, registry, core, context, timer and finally the loop.
struct Connection::Objects {
  Objects(const Library& library, Graph& mirrored) : lib(library), graph(mirrored) {}
  ~Objects() {
    for (auto& [id, bound] : boundObjects) release(*bound);
    boundObjects.clear();
    if (registry != nullptr) {
      spa_hook_remove(&registryHook);
      lib.proxyDestroy(reinterpret_cast<pw_proxy*>(registry));
    }
    if (core != nullptr) {
      spa_hook_remove(&coreHook);
      lib.coreDisconnect(core);
    }
    if (context != nullptr) lib.contextDestroy(context);
    // The timer is a source of the loop and has to go while the loop still exists.
    if (rereadTimer != nullptr) pw_loop_destroy_source(loop, rereadTimer);
    if (loop != nullptr) {
      // Matches the pw_loop_enter in open(), which directly follows the making of the loop: a loop
      // that is not null has been entered.
      pw_loop_leave(loop);
      lib.loopDestroy(loop);
    }
  }
  Objects(const Objects&) = delete;
  Objects& operator=(const Objects&) = delete;

  // Can be called twice, as a null proxy returns at once. With the hooks removed first, destroying
  // the proxy does not call back into onBoundDestroy.
  void release(BoundObject& bound) {
    if (bound.proxy == nullptr) return;
    spa_hook_remove(&bound.objectHook);
    spa_hook_remove(&bound.proxyHook);
    lib.proxyDestroy(std::exchange(bound.proxy, nullptr));
  }

  const Library& lib;
  Graph& graph;
  pw_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreHook{};
  spa_hook registryHook{};
  // Held by pointer because PipeWire keeps the address of each BoundObject as listener data; it
  // must not move when the map changes.
  std::map<std::uint32_t, std::unique_ptr<BoundObject>> boundObjects;  // by global id
  spa_source* rereadTimer = nullptr;
  // Timer runs still to come, the pending one included; onReread counts it down.
  int rereadsDue = 0;
  // Below any valid sequence number, so no sync passes as answered before the first done event.
  int doneSeq = -1;
  // Set inside a callback and copied into the Connection after an iteration; empty while the
  // daemon is there.
  std::string lostReason;
};

namespace {

using Objects = Connection::Objects;

// --- Nodes ---

void readProps(NodeState& node, const spa_pod* param) {
  // Takes over only the properties the pod holds: one with just a mute leaves the channel volumes
  // as they were.
  if (!spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Props)) return;
  const auto* object = reinterpret_cast<const spa_pod_object*>(param);
  const spa_pod_prop* prop = nullptr;
  SPA_POD_OBJECT_FOREACH(object, prop) {
    if (prop->key == SPA_PROP_mute) {
      bool mute = false;
      if (spa_pod_get_bool(&prop->value, &mute) == 0) node.mute = mute;
    } else if (prop->key == SPA_PROP_channelVolumes) {
      float volumes[SPA_AUDIO_MAX_CHANNELS];
      const std::uint32_t n =
          spa_pod_copy_array(&prop->value, SPA_TYPE_Float, volumes, SPA_AUDIO_MAX_CHANNELS);
      // A count of 0 means that no floats could be read, and the earlier volumes stay.
      if (n > 0) node.channelVolumes.assign(volumes, volumes + n);
    }
  }
}

void readFormat(NodeState& node, const spa_pod* param) {
  if (!spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format)) return;
  const spa_pod_prop* rate = spa_pod_find_prop(param, nullptr, SPA_FORMAT_AUDIO_rate);
  std::int32_t value = 0;
  // A format without a readable positive rate leaves the last known rate in place.
  if (rate != nullptr && spa_pod_get_int(&rate->value, &value) == 0 && value > 0) node.formatRate = value;
}

void onNodeInfo(void* data, const pw_node_info* info) {
  auto* bound = static_cast<BoundObject*>(data);
  // Looked up by ID on each event instead of keeping a pointer, since the node may have left the
  // graph while its proxy still delivers.
  auto found = bound->owner->graph.nodes.find(bound->id);
  if (found == bound->owner->graph.nodes.end()) return;
  NodeState& node = found->second;
  // An info event describes what changed; without this bit the properties are not news and the
  // stored ones stay.
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
    const spa_dict* props = info->props;
    // These four keep the value from the registry when the info lacks the key. The application
    // fields further down are overwritten each time, so a missing key empties them.
    if (const char* v = lookup(props, PW_KEY_NODE_NAME)) node.name = v;
    if (const char* v = lookup(props, PW_KEY_NODE_DESCRIPTION)) node.description = v;
    if (const char* v = lookup(props, PW_KEY_MEDIA_CLASS)) node.mediaClass = v;
    if (const auto client = number<std::uint32_t>(lookup(props, PW_KEY_CLIENT_ID))) node.clientId = client;
    node.applicationId = text(props, PW_KEY_APP_ID);
    node.applicationBinary = text(props, PW_KEY_APP_PROCESS_BINARY);
    node.processId = number<pid_t>(lookup(props, PW_KEY_APP_PROCESS_ID));
  }
  node.running = info->state == PW_NODE_STATE_RUNNING;
  // Tells a node whose state has been reported from one that the registry has merely announced.
  node.infoSeen = true;
  ++bound->owner->graph.generation;
}

void onNodeParam(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
  auto* bound = static_cast<BoundObject*>(data);
  auto found = bound->owner->graph.nodes.find(bound->id);
  // An event without a pod carries no value and does not count as a change.
  if (found == bound->owner->graph.nodes.end() || param == nullptr) return;
  if (id == SPA_PARAM_Props) readProps(found->second, param);
  if (id == SPA_PARAM_Format) readFormat(found->second, param);
  ++bound->owner->graph.generation;
}

const pw_node_events kNodeEvents = {PW_VERSION_NODE_EVENTS, onNodeInfo, onNodeParam};

// --- Clients ---

void onClientInfo(void* data, const pw_client_info* info) {
  auto* bound = static_cast<BoundObject*>(data);
  auto found = bound->owner->graph.clients.find(bound->id);
  // Only properties are read from a client, so an info without changed ones does not raise the
  // generation.
  if (found == bound->owner->graph.clients.end() || (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) == 0) {
    return;
  }
  ClientState& client = found->second;
  // A PID known from the registry survives an info that does not repeat it.
  if (const auto pid = number<pid_t>(lookup(info->props, PW_KEY_SEC_PID))) client.pid = pid;
  // Worked out again from the current properties each time. It needs the client's own PID, and is
  // cleared when there is none.
  client.relayedPid = client.pid ? relayedProcess(*client.pid, lookup(info->props, PW_KEY_CLIENT_API),
                                                  lookup(info->props, PW_KEY_APP_PROCESS_ID))
                                 : std::nullopt;
  client.applicationId = text(info->props, PW_KEY_APP_ID);
  client.applicationBinary = text(info->props, PW_KEY_APP_PROCESS_BINARY);
  ++bound->owner->graph.generation;
}

const pw_client_events kClientEvents = {PW_VERSION_CLIENT_EVENTS, onClientInfo, nullptr};

// --- Metadata ---

void armReread(Objects& objects, long delayNs) {
  // Without a timer, which open() may have failed to get, no reread is scheduled.
  if (objects.rereadTimer == nullptr) return;
  // Split because the nanosecond field must stay below one second: 1'500'000'000 becomes 1 s and
  // 500'000'000 ns.
  timespec value{delayNs / 1'000'000'000, delayNs % 1'000'000'000};
  // A zero interval makes the timer fire once. The false below makes the delay relative to now,
  // and setting it again replaces an expiry that is still pending.
  timespec interval{0, 0};
  pw_loop_update_timer(objects.loop, objects.rereadTimer, &value, &interval, false);
}

// The defaults may move now: read them afresh soon, and again later.
void rereadDefaults(Objects& objects) {
  // Each call starts over with a full count and a fresh short delay, so a burst of events leads to
  // one pair of rereads after its last event.
  objects.rereadsDue = kRereads;
  armReread(objects, kRereadSoonNs);
}

// Any name but "default" is treated as "settings"; onGlobal binds no others. The clock rate is not
// reset, so the last known one stays in use.
void clearMetadata(Graph& graph, const std::string& name) {
  if (name == "default") {
    graph.defaultSink.clear();
    graph.defaultSource.clear();
  } else {
    graph.forceRate = 0;
    graph.allowedRates.clear();
  }
}

int onMetadataProperty(void* data, std::uint32_t subject, const char* key, const char*, const char* value) {
  auto* bound = static_cast<BoundObject*>(data);
  Graph& graph = bound->owner->graph;
  // Another subject's keys (PipeWire clears a removed object's) are no defaults.
  if (subject != PW_ID_CORE) return 0;
  ++graph.generation;
  // A null key means that all keys of the subject were removed.
  if (key == nullptr) {
    clearMetadata(graph, bound->metadataName);
    if (bound->metadataName == "default") rereadDefaults(*bound->owner);
    return 0;
  }
  const std::string_view k(key);
  if (bound->metadataName == "default") {
    // Other keys of this metadata have no slot and are ignored.
    std::string* slot = k == "default.audio.sink"     ? &graph.defaultSink
                        : k == "default.audio.source" ? &graph.defaultSource
                                                      : nullptr;
    if (slot == nullptr) return 0;
    // The value is parsed for a node name. A removed key and a value without a readable name both
    // give an empty string, which means no default.
    std::string name = value == nullptr ? std::string() : defaultNodeName(value).value_or("");
    // A reread replays the keys the metadata holds, and so comes through here again. Without this
    // comparison an unchanged name would schedule the next reread, and they would never end.
    if (name != *slot) {
      *slot = std::move(name);
      rereadDefaults(*bound->owner);
    }
    return 0;
  }
  if (k == "clock.rate") {
    // A missing, unreadable or non-positive rate is ignored, as there has to be a usable clock
    // rate. The forced rate below falls back to 0 instead, the value clearMetadata gives it too.
    if (const auto rate = number<double>(value); rate && *rate > 0) graph.clockRate = *rate;
  } else if (k == "clock.force-rate") {
    graph.forceRate = number<double>(value).value_or(0);
  } else if (k == "clock.allowed-rates") {
    graph.allowedRates = value == nullptr ? std::vector<double>{} : parseRates(value);
  }
  return 0;
}

const pw_metadata_events kMetadataEvents = {PW_VERSION_METADATA_EVENTS, onMetadataProperty};

// --- Bound proxies ---

// PipeWire destroys a proxy itself when the core goes: nothing may use it after.
void onBoundDestroy(void* data) {
  // The BoundObject itself stays in the map with a null proxy until the registry reports the
  // removal or the connection closes. Code that takes a proxy from the map has to allow for null.
  auto* bound = static_cast<BoundObject*>(data);
  spa_hook_remove(&bound->objectHook);
  spa_hook_remove(&bound->proxyHook);
  bound->proxy = nullptr;
}

// The global went; the registry's removal, which may come later, then forgets the object.
void onBoundRemoved(void* data) {
  auto* bound = static_cast<BoundObject*>(data);
  bound->owner->release(*bound);
}

// Fields are set by name and the rest stay null, so the table does not depend on the order of
// PipeWire's struct.
pw_proxy_events boundProxyEvents() {
  pw_proxy_events events{};
  events.version = PW_VERSION_PROXY_EVENTS;
  events.destroy = onBoundDestroy;
  events.removed = onBoundRemoved;
  return events;
}

const pw_proxy_events kBoundProxyEvents = boundProxyEvents();

// --- Registry ---

void bind(Objects& objects, std::uint32_t id, Kind kind, const char* type, std::uint32_t version,
          std::string metadataName = {}) {
  // Filled in completely before a listener gets its address, because the callbacks rely on owner,
  // id and metadataName.
  auto bound = std::make_unique<BoundObject>();
  bound->owner = &objects;
  bound->kind = kind;
  bound->id = id;
  bound->metadataName = std::move(metadataName);
  bound->proxy = static_cast<pw_proxy*>(pw_registry_bind(objects.registry, id, type, version, 0));
  // A failed bind is not recorded. What the registry said about the object stays in the graph,
  // without later details.
  if (bound->proxy == nullptr) return;
  objects.lib.proxyAddListener(bound->proxy, &bound->proxyHook, &kBoundProxyEvents, bound.get());
  switch (kind) {
    case Kind::node: {
      auto* node = reinterpret_cast<pw_node*>(bound->proxy);
      pw_node_add_listener(node, &bound->objectHook, &kNodeEvents, bound.get());
      // The subscription brings the current values of both and their later changes, through
      // onNodeParam.
      std::uint32_t params[] = {SPA_PARAM_Props, SPA_PARAM_Format};
      pw_node_subscribe_params(node, params, 2);
      break;
    }
    case Kind::client:
      pw_client_add_listener(reinterpret_cast<pw_client*>(bound->proxy), &bound->objectHook, &kClientEvents,
                             bound.get());
      break;
    case Kind::metadata:
      pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(bound->proxy), &bound->objectHook,
                               &kMetadataEvents, bound.get());
      break;
  }
  // The map takes over ownership; the address handed to the listeners stays the same.
  objects.boundObjects[id] = std::move(bound);
}

// Binds the "default" metadata anew: its replay brings every key it holds now.
void onReread(void* data, std::uint64_t) {
  auto& objects = *static_cast<Objects*>(data);
  // The IDs are collected first, since the loop below erases from the very map this one walks and
  // inserts into it again.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, bound] : objects.boundObjects) {
    if (bound->kind == Kind::metadata && bound->metadataName == "default") ids.push_back(id);
  }
  for (const std::uint32_t id : ids) {
    // Released before it is erased, so that the hooks are unlinked while their memory still
    // exists. The defaults in the graph are not cleared: the last known ones stay visible until
    // the replay arrives.
    objects.release(*objects.boundObjects.at(id));
    objects.boundObjects.erase(id);
    bind(objects, id, Kind::metadata, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, "default");
  }
  // The first run takes the count from 2 to 1 and arms the later reread; the second takes it to 0
  // and stops.
  if (--objects.rereadsDue > 0) armReread(objects, kRereadLaterNs);
}

void onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
              const spa_dict* props) {
  auto& objects = *static_cast<Objects*>(data);
  Graph& graph = objects.graph;
  ++graph.generation;
  const std::string_view t(type);
  if (t == PW_TYPE_INTERFACE_Node) {
    const char* mediaClass = lookup(props, PW_KEY_MEDIA_CLASS);
    if (!isAudioNode(mediaClass)) return;
    NodeState node;
    // The global ID stands in when the daemon gives no readable serial.
    node.serial = number<std::uint64_t>(lookup(props, PW_KEY_OBJECT_SERIAL)).value_or(id);
    node.mediaClass = mediaClass;
    node.name = text(props, PW_KEY_NODE_NAME);
    node.description = text(props, PW_KEY_NODE_DESCRIPTION);
    node.clientId = number<std::uint32_t>(lookup(props, PW_KEY_CLIENT_ID));
    // The session manager picks the defaults again when a device comes.
    if (isDeviceClass(node.mediaClass)) rereadDefaults(objects);
    // Stored before the bind, because onNodeInfo and onNodeParam drop events for a node the graph
    // does not have. The class is tested above, before the move empties `node`.
    graph.nodes[id] = std::move(node);
    bind(objects, id, Kind::node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
  } else if (t == PW_TYPE_INTERFACE_Port) {
    const auto node = number<std::uint32_t>(lookup(props, PW_KEY_NODE_ID));
    const char* direction = lookup(props, PW_KEY_PORT_DIRECTION);
    // A port that names no node or no direction cannot be placed and is left out.
    if (!node || direction == nullptr) return;
    const char* monitor = lookup(props, PW_KEY_PORT_MONITOR);
    // Only "in" makes an input; another direction counts as output. Only the exact text "true"
    // marks a monitor port.
    graph.ports[id] =
        PortState{*node, std::string_view(direction) == "in",
                  monitor != nullptr && std::string_view(monitor) == "true", portChannel(props)};
  } else if (t == PW_TYPE_INTERFACE_Link) {
    const auto outNode = number<std::uint32_t>(lookup(props, PW_KEY_LINK_OUTPUT_NODE));
    const auto outPort = number<std::uint32_t>(lookup(props, PW_KEY_LINK_OUTPUT_PORT));
    const auto inNode = number<std::uint32_t>(lookup(props, PW_KEY_LINK_INPUT_NODE));
    const auto inPort = number<std::uint32_t>(lookup(props, PW_KEY_LINK_INPUT_PORT));
    // A link is kept only with all four ends known, so readers of the graph never meet a partial
    // one.
    if (outNode && outPort && inNode && inPort)
      graph.links[id] = LinkState{*outNode, *outPort, *inNode, *inPort};
  } else if (t == PW_TYPE_INTERFACE_Client) {
    ClientState client;
    // Just the PID for now; onClientInfo adds the application's properties and the relayed
    // process.
    client.pid = number<pid_t>(lookup(props, PW_KEY_SEC_PID));
    graph.clients[id] = client;
    bind(objects, id, Kind::client, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT);
  } else if (t == PW_TYPE_INTERFACE_Metadata) {
    const char* name = lookup(props, PW_KEY_METADATA_NAME);
    if (name == nullptr) return;
    const std::string_view n(name);
    // Two names are followed, and clearMetadata and onMetadataProperty rely on that: what is not
    // "default" is "settings" to them.
    if (n != "default" && n != "settings") return;
    bind(objects, id, Kind::metadata, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, name);
    if (n == "default") rereadDefaults(objects);
  }
}

void onGlobalRemove(void* data, std::uint32_t id) {
  auto& objects = *static_cast<Objects*>(data);
  Graph& graph = objects.graph;
  ++graph.generation;
  // ... and when one goes.
  if (const auto node = graph.nodes.find(id);
      node != graph.nodes.end() && isDeviceClass(node->second.mediaClass)) {
    rereadDefaults(objects);
  }
  // The event does not say what kind of object went. Global IDs are shared by all kinds, so at
  // most one of these maps has it and the other erases do nothing. The class of a device had to be
  // read above, before its node is gone.
  graph.nodes.erase(id);
  graph.ports.erase(id);
  graph.links.erase(id);
  graph.clients.erase(id);
  const auto found = objects.boundObjects.find(id);
  if (found == objects.boundObjects.end()) return;
  // Values that came from a metadata object go with it: without "default" no default device is
  // known, without "settings" no rate is forced.
  if (found->second->kind == Kind::metadata) clearMetadata(graph, found->second->metadataName);
  objects.release(*found->second);
  objects.boundObjects.erase(found);
}

const pw_registry_events kRegistryEvents = {PW_VERSION_REGISTRY_EVENTS, onGlobal, onGlobalRemove};

// --- Core ---

void onCoreDone(void* data, std::uint32_t id, int seq) {
  // Done events for other objects do not answer the connection's own syncs.
  if (id == PW_ID_CORE) static_cast<Objects*>(data)->doneSeq = seq;
}

void onCoreError(void* data, std::uint32_t id, int, int res, const char* message) {
  // Only the core's own broken pipe ends the connection; errors of single objects are theirs.
  if (id == PW_ID_CORE && res == -EPIPE) {
    static_cast<Objects*>(data)->lostReason = std::string("the PipeWire daemon went away") +
                                              (message != nullptr ? std::string(": ") + message : "");
  }
}

pw_core_events coreEvents() {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = onCoreDone;
  events.error = onCoreError;
  return events;
}

const pw_core_events kCoreEvents = coreEvents();

}  // namespace

// Objects keeps references to the library and to graph_, so the library has to outlive the
// connection.
Connection::Connection(const Library& library)
    : library_(library), objects_(std::make_unique<Objects>(library, graph_)) {
  graph_.serverPid = ::getpid();
}

Connection::~Connection() {
  // The proxies' listeners write into graph_: they go, with the core, context and loop, first.
  objects_.reset();
}

// Returns null on failure with the reason in *error, which therefore must not be null. Dropping
// the half-made connection undoes the steps already taken. `bound` limits the wait for the
// daemon's first answers as a whole.
std::unique_ptr<Connection> Connection::open(const Library& library, milliseconds bound, std::string* error) {
  std::unique_ptr<Connection> connection(new Connection(library));
  Objects& objects = *connection->objects_;
  objects.loop = library.loopNew(nullptr);
  if (objects.loop == nullptr) {
    *error = "PipeWire: cannot make a loop";
    return nullptr;
  }
  pw_loop_enter(objects.loop);
  objects.rereadTimer = pw_loop_add_timer(objects.loop, onReread, &objects);
  objects.context = library.contextNew(objects.loop, nullptr, 0);
  if (objects.context == nullptr) {
    *error = std::string("PipeWire: cannot make a context: ") + std::strerror(errno);
    return nullptr;
  }
  spa_dict_item item{PW_KEY_APP_NAME, "tavrin-audio-server"};
  spa_dict dict{0, 1, &item};
  objects.core = library.contextConnect(objects.context, library.propertiesNewDict(&dict), 0);
  if (objects.core == nullptr) {
    *error = std::string("no PipeWire daemon answers for this user: ") + std::strerror(errno);
    return nullptr;
  }
  pw_core_add_listener(objects.core, &objects.coreHook, &kCoreEvents, &objects);
  objects.registry = pw_core_get_registry(objects.core, PW_VERSION_REGISTRY, 0);
  if (objects.registry == nullptr) {
    *error = "PipeWire: no registry";
    return nullptr;
  }
  // Attached before the loop first runs, so the announcements that answer the registry request are
  // not missed.
  pw_registry_add_listener(objects.registry, &objects.registryHook, &kRegistryEvents, &objects);
  // The first roundtrip announces every global; the second has the answers to the binds they caused.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (int i = 0; i < 2; ++i) {
    // Both roundtrips share one deadline: with 2000 ms in all and 300 ms used by the first, the
    // second has 1700 ms left.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!connection->roundtrip(left)) {
      *error = connection->lost()
                   ? connection->lostReason()
                   : "the PipeWire daemon did not answer within " + std::to_string(bound.count()) + " ms";
      return nullptr;
    }
  }
  return connection;
}

// Readable when the loop has work; the caller then runs dispatch().
int Connection::fd() const { return pw_loop_get_fd(objects_->loop); }

pw_core* Connection::core() const { return objects_->core; }

pw_registry* Connection::registry() const { return objects_->registry; }

pw_context* Connection::context() const { return objects_->context; }

// Runs the loop once, waiting no longer than the deadline. False means the deadline had already
// passed; true says only that the loop ran, not that something arrived.
bool Connection::iterateUntil(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return false;
  // Rounded up: 0.4 ms left becomes 1 ms. Rounded down it would be 0, and the caller would spin
  // without waiting until the deadline.
  const auto left = std::chrono::ceil<milliseconds>(deadline - now);
  pw_loop_iterate(objects_->loop, static_cast<int>(left.count()));
  // Copied after each run, so that a loss reported by a callback shows in lost() before the caller
  // waits again.
  lostReason_ = objects_->lostReason;
  return true;
}

// Uses a zero timeout and so never waits for events. It stops after 64 iterations, or earlier when
// one handles nothing or fails, and returns false once the daemon is gone.
bool Connection::dispatch() {
  // A share per wakeup: what is left keeps the descriptor readable and brings the server back.
  for (int i = 0; i < kIterationsPerDispatch && pw_loop_iterate(objects_->loop, 0) > 0; ++i) {
  }
  lostReason_ = objects_->lostReason;
  return !lost();
}

// The daemon answers a sync after the requests sent before it, so success means their effects have
// been reported as well. False covers a sync that could not be sent as well as a wait that ended
// without the answer.
bool Connection::roundtrip(milliseconds bound) {
  const int seq = sync();
  // A negative number is an error code, not a sequence to wait for.
  if (seq < 0) return false;
  return waitUntil([&] { return synced(seq); }, bound);
}

int Connection::sync() { return pw_core_sync(objects_->core, PW_ID_CORE, 0); }

// A later answer covers the earlier syncs: once 7 is done, 5 counts as done too.
bool Connection::synced(int seq) const { return objects_->doneSeq >= seq; }

// True means the request was handed to a bound metadata object, not that it took effect. The graph
// changes when the daemon reports the new value to onMetadataProperty.
bool Connection::setMetadata(std::string_view metadata, const char* key, const char* type,
                             const std::string& value) {
  for (const auto& [id, bound] : objects_->boundObjects) {
    // An object whose proxy is already destroyed is passed over, as it can remain in the map for a
    // while.
    if (bound->kind != Kind::metadata || bound->metadataName != metadata || bound->proxy == nullptr) continue;
    pw_metadata_set_property(reinterpret_cast<pw_metadata*>(bound->proxy), PW_ID_CORE, key, type,
                             value.c_str());
    return true;
  }
  return false;
}

bool Connection::setNodeProps(std::uint32_t node, std::optional<bool> mute,
                              const std::vector<float>& volumes) {
  const auto found = objects_->boundObjects.find(node);
  // The kind matters as much as the presence: the proxy is used as a node next, and the same map
  // holds clients and metadata.
  if (found == objects_->boundObjects.end() || found->second->kind != Kind::node) return false;
  return pw::setNodeProps(found->second->proxy, mute, volumes);
}

// Sends only what is given. An absent mute or an empty volume list is left out of the pod and the
// node keeps its own value; a mute of false is sent and unmutes.
bool setNodeProps(pw_proxy* node, std::optional<bool> mute, const std::vector<float>& volumes) {
  if (node == nullptr) return false;
  std::uint8_t buffer[1024];
  spa_pod_builder builder{};
  // The pod is built in this fixed stack buffer, and the builder has no means to enlarge it.
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  spa_pod_frame frame{};
  spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Props, SPA_PARAM_Props);
  if (mute) {
    spa_pod_builder_prop(&builder, SPA_PROP_mute, 0);
    spa_pod_builder_bool(&builder, *mute);
  }
  if (!volumes.empty()) {
    spa_pod_builder_prop(&builder, SPA_PROP_channelVolumes, 0);
    spa_pod_builder_array(&builder, sizeof(float), SPA_TYPE_Float, static_cast<std::uint32_t>(volumes.size()),
                          volumes.data());
  }
  const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
  // Null when the pod outgrew the buffer; then nothing is sent. Volumes take 4 bytes each, so 64
  // channels need 256 of the 1024 bytes, plus the headers.
  if (pod == nullptr) return false;
  // True below reports that the request was made. The node's new values arrive later, as parameter
  // events.
  pw_node_set_param(reinterpret_cast<pw_node*>(node), SPA_PARAM_Props, 0, pod);
  return true;
}

}  // namespace audio_server::pw
