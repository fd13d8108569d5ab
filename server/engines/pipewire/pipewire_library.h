#pragma once
// libpipewire-0.3, loaded when the pipewire engine is asked for, so that the
// server runs on the simulated engine where the library is not installed.
// Only the exported functions go through this table; the rest of the client
// API is inline in PipeWire's headers.

#include <pipewire/impl-module.h>
#include <pipewire/pipewire.h>

#include <string>

namespace audio_server::pw {

// Every function the table holds, once: X(member, exported symbol). The
// member's type is the symbol's own signature from PipeWire's headers.
#define TAVRIN_PIPEWIRE_FUNCTIONS(X)                \
  X(init, pw_init)                                  \
  X(deinit, pw_deinit)                              \
  X(loopNew, pw_loop_new)                           \
  X(loopDestroy, pw_loop_destroy)                   \
  X(contextNew, pw_context_new)                     \
  X(contextDestroy, pw_context_destroy)             \
  X(contextConnect, pw_context_connect)             \
  X(contextLoadModule, pw_context_load_module)      \
  X(moduleAddListener, pw_impl_module_add_listener) \
  X(moduleDestroy, pw_impl_module_destroy)          \
  X(coreDisconnect, pw_core_disconnect)             \
  X(proxyAddListener, pw_proxy_add_listener)        \
  X(proxyDestroy, pw_proxy_destroy)                 \
  X(propertiesNewDict, pw_properties_new_dict)      \
  X(streamNew, pw_stream_new)                       \
  X(streamDestroy, pw_stream_destroy)               \
  X(streamAddListener, pw_stream_add_listener)      \
  X(streamConnect, pw_stream_connect)               \
  X(streamDequeueBuffer, pw_stream_dequeue_buffer)  \
  X(streamQueueBuffer, pw_stream_queue_buffer)

struct Library {
#define TAVRIN_PIPEWIRE_SLOT(member, symbol) decltype(&::symbol) member = nullptr;
  TAVRIN_PIPEWIRE_FUNCTIONS(TAVRIN_PIPEWIRE_SLOT)
#undef TAVRIN_PIPEWIRE_SLOT
};

// The library, loaded and initialised once for the process; null with
// *error set when it cannot be loaded.
const Library* loadLibrary(std::string* error);

}  // namespace audio_server::pw
