#pragma once
// libpipewire-0.3, loaded when the pipewire engine is asked for, so that the
// server runs on the simulated engine where the library is not installed.
// Only the exported functions go through this table; the rest of the client
// API is inline in PipeWire's headers.

#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>

#include <string>

namespace audio_server::pw {

struct Library {
  decltype(&::pw_init) init = nullptr;
  decltype(&::pw_deinit) deinit = nullptr;
  decltype(&::pw_loop_new) loopNew = nullptr;
  decltype(&::pw_loop_destroy) loopDestroy = nullptr;
  decltype(&::pw_context_new) contextNew = nullptr;
  decltype(&::pw_context_destroy) contextDestroy = nullptr;
  decltype(&::pw_context_connect) contextConnect = nullptr;
  decltype(&::pw_context_load_module) contextLoadModule = nullptr;
  decltype(&::pw_impl_module_add_listener) moduleAddListener = nullptr;
  decltype(&::pw_impl_module_destroy) moduleDestroy = nullptr;
  decltype(&::pw_core_disconnect) coreDisconnect = nullptr;
  decltype(&::pw_proxy_add_listener) proxyAddListener = nullptr;
  decltype(&::pw_proxy_destroy) proxyDestroy = nullptr;
  decltype(&::pw_properties_new_dict) propertiesNewDict = nullptr;
  decltype(&::pw_stream_new) streamNew = nullptr;
  decltype(&::pw_stream_destroy) streamDestroy = nullptr;
  decltype(&::pw_stream_add_listener) streamAddListener = nullptr;
  decltype(&::pw_stream_connect) streamConnect = nullptr;
  decltype(&::pw_stream_dequeue_buffer) streamDequeueBuffer = nullptr;
  decltype(&::pw_stream_queue_buffer) streamQueueBuffer = nullptr;
};

// The library, loaded and initialised once for the process; null with
// *error set when it cannot be loaded.
const Library* loadLibrary(std::string* error);

}  // namespace audio_server::pw
