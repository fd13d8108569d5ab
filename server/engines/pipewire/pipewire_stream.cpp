#include "server/engines/pipewire/pipewire_stream.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

namespace audio_server::pw {

struct PipeWireStream::Hooks {
  const Library* library = nullptr;
  Handler* handler = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  std::uint32_t channels = 0;
  bool play = true;
  bool connected = false;  // it has left the unconnected state once
};

namespace {

using Hooks = PipeWireStream::Hooks;

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto& hooks = *static_cast<Hooks*>(data);
  if (state != PW_STREAM_STATE_UNCONNECTED) hooks.connected = true;
  // Unconnected after it was connected: the session manager or the daemon let go of it.
  if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && hooks.connected)) {
    hooks.handler->failed();
  }
}

void play(Hooks& hooks, pw_buffer& buffer) {
  spa_data& d = buffer.buffer->datas[0];
  if (d.data == nullptr || d.chunk == nullptr) return;
  const std::uint32_t stride = hooks.channels * static_cast<std::uint32_t>(sizeof(float));
  std::uint32_t frames = d.maxsize / stride;
  if (buffer.requested > 0) frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, buffer.requested));
  auto* out = static_cast<float*>(d.data);
  std::fill(out, out + std::size_t{frames} * hooks.channels, 0.0F);
  hooks.handler->fill(out, frames);
  d.chunk->offset = 0;
  d.chunk->stride = static_cast<std::int32_t>(stride);
  d.chunk->size = frames * stride;
}

void record(Hooks& hooks, const pw_buffer& buffer) {
  const spa_data& d = buffer.buffer->datas[0];
  if (d.data == nullptr || d.chunk == nullptr) return;
  const std::uint32_t stride = hooks.channels * static_cast<std::uint32_t>(sizeof(float));
  const std::uint32_t offset = std::min(d.chunk->offset, d.maxsize);
  const std::uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
  const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(d.data) + offset);
  if (size >= stride) hooks.handler->take(in, size / stride);
}

void onProcess(void* data) {
  auto& hooks = *static_cast<Hooks*>(data);
  // A player fills one buffer per call: more would only add delay. A recorder takes every buffer that
  // has come, since calls from the data thread may have merged, and buffers left with it would starve
  // the stream.
  pw_buffer* buffer = nullptr;
  while ((buffer = hooks.library->streamDequeueBuffer(hooks.stream)) != nullptr) {
    if (hooks.play) {
      play(hooks, *buffer);
    } else {
      record(hooks, *buffer);
    }
    hooks.library->streamQueueBuffer(hooks.stream, buffer);
    if (hooks.play) break;
  }
}

pw_stream_events streamEvents() {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.process = onProcess;
  return events;
}

const pw_stream_events kStreamEvents = streamEvents();

}  // namespace

std::string executableName(pid_t pid) {
  std::array<char, PATH_MAX> path{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size() - 1);
  if (n <= 0) return {};
  const std::string full(path.data(), static_cast<std::size_t>(n));
  return full.substr(full.find_last_of('/') + 1);
}

PipeWireStream::PipeWireStream(const Library& library, Handler& handler)
    : library_(library), hooks_(std::make_unique<Hooks>()) {
  hooks_->library = &library;
  hooks_->handler = &handler;
}

PipeWireStream::~PipeWireStream() {
  if (hooks_->stream == nullptr) return;
  // No callback reaches a handler that is going away.
  spa_hook_remove(&hooks_->listener);
  library_.streamDestroy(hooks_->stream);
}

std::unique_ptr<PipeWireStream> PipeWireStream::open(const Library& library, pw_core* core, const Settings& settings,
                                                     Handler& handler) {
  std::unique_ptr<PipeWireStream> stream(new PipeWireStream(library, handler));
  Hooks& hooks = *stream->hooks_;
  hooks.channels = std::max<std::uint32_t>(1, settings.channels);
  hooks.play = settings.play;

  const std::string binary = executableName(settings.pid);
  const std::string pid = std::to_string(settings.pid);
  std::vector<spa_dict_item> items = {
      {PW_KEY_MEDIA_TYPE, "Audio"},
      {PW_KEY_MEDIA_CATEGORY, settings.play ? "Playback" : "Capture"},
      {PW_KEY_MEDIA_CLASS, settings.play ? "Stream/Output/Audio" : "Stream/Input/Audio"},
      {PW_KEY_NODE_NAME, settings.name.c_str()},
      // Whose audio this is: the mirror believes these on the server's own nodes only.
      {PW_KEY_APP_PROCESS_ID, pid.c_str()},
  };
  if (!binary.empty()) {
    items.push_back({PW_KEY_APP_NAME, binary.c_str()});
    items.push_back({PW_KEY_APP_PROCESS_BINARY, binary.c_str()});
  }
  if (!settings.target.empty()) {
    items.push_back({"target.object", settings.target.c_str()});
    // A player stays on its device when the default moves; the server ends it when the device goes.
    // Recorders go without: with it, recording the test source has stalled the graph now and then.
    if (settings.play) items.push_back({PW_KEY_NODE_DONT_RECONNECT, "true"});
  }
  if (settings.captureSink) items.push_back({"stream.capture.sink", "true"});
  const spa_dict dict{0, static_cast<std::uint32_t>(items.size()), items.data()};
  hooks.stream = library.streamNew(core, settings.name.c_str(), library.propertiesNewDict(&dict));
  if (hooks.stream == nullptr) return nullptr;
  library.streamAddListener(hooks.stream, &hooks.listener, &kStreamEvents, &hooks);

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = static_cast<std::uint32_t>(settings.rate);
  info.channels = hooks.channels;
  if (hooks.channels == 1) {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  } else if (hooks.channels == 2) {
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
  } else {
    info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  }
  std::uint8_t buffer[1024];
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, buffer, sizeof buffer);
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  (settings.realTime ? PW_STREAM_FLAG_RT_PROCESS : 0));
  if (library.streamConnect(hooks.stream, settings.play ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
                            flags, params, 1) < 0) {
    return nullptr;
  }
  return stream;
}

}  // namespace audio_server::pw
