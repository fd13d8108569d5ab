#include "server/engines/pipewire/pipewire_library.h"

#include <dlfcn.h>

#include <memory>

namespace audio_server::pw {

namespace {

// Owns the loaded library: deinitialised and closed when the process ends.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  ~LoadedLibrary() {
    if (table_.deinit != nullptr) table_.deinit();
    ::dlclose(handle_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  // False with *missing naming the first symbol that is not there.
  bool resolve(std::string* missing) {
    return take(table_.init, "pw_init", missing) && take(table_.deinit, "pw_deinit", missing) &&
           take(table_.loopNew, "pw_loop_new", missing) &&
           take(table_.loopDestroy, "pw_loop_destroy", missing) &&
           take(table_.contextNew, "pw_context_new", missing) &&
           take(table_.contextDestroy, "pw_context_destroy", missing) &&
           take(table_.contextConnect, "pw_context_connect", missing) &&
           take(table_.contextLoadModule, "pw_context_load_module", missing) &&
           take(table_.moduleAddListener, "pw_impl_module_add_listener", missing) &&
           take(table_.moduleDestroy, "pw_impl_module_destroy", missing) &&
           take(table_.coreDisconnect, "pw_core_disconnect", missing) &&
           take(table_.proxyAddListener, "pw_proxy_add_listener", missing) &&
           take(table_.proxyDestroy, "pw_proxy_destroy", missing) &&
           take(table_.propertiesNewDict, "pw_properties_new_dict", missing) &&
           take(table_.streamNew, "pw_stream_new", missing) &&
           take(table_.streamDestroy, "pw_stream_destroy", missing) &&
           take(table_.streamAddListener, "pw_stream_add_listener", missing) &&
           take(table_.streamConnect, "pw_stream_connect", missing) &&
           take(table_.streamDequeueBuffer, "pw_stream_dequeue_buffer", missing) &&
           take(table_.streamQueueBuffer, "pw_stream_queue_buffer", missing);
  }
  Library& table() { return table_; }

 private:
  template <class F>
  bool take(F& slot, const char* name, std::string* missing) {
    void* symbol = ::dlsym(handle_, name);
    if (symbol == nullptr) {
      *missing = name;
      return false;
    }
    slot = reinterpret_cast<F>(symbol);
    return true;
  }

  void* handle_;
  Library table_;
};

}  // namespace

const Library* loadLibrary(std::string* error) {
  static std::unique_ptr<LoadedLibrary> loaded;
  if (loaded) return &loaded->table();
  void* handle = ::dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = std::string("PipeWire's client library cannot be loaded: ") + (why != nullptr ? why : "unknown");
    return nullptr;
  }
  auto library = std::make_unique<LoadedLibrary>(handle);
  std::string missing;
  if (!library->resolve(&missing)) {
    *error = "PipeWire's client library lacks " + missing;
    return nullptr;
  }
  library->table().init(nullptr, nullptr);
  loaded = std::move(library);
  return &loaded->table();
}

}  // namespace audio_server::pw
