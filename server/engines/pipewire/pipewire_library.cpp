/*
 * Opens the PipeWire client library at run time and fills a table of function pointers from it.
 * The first successful load is kept in a function-local static, and later calls return that same
 * table. A handle passes to its owner before symbols are looked up, so a failed lookup also closes
 * it.
 */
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
#define TAVRIN_PIPEWIRE_TAKE(member, symbol) \
  if (!take(table_.member, #symbol, missing)) return false;
    TAVRIN_PIPEWIRE_FUNCTIONS(TAVRIN_PIPEWIRE_TAKE)
#undef TAVRIN_PIPEWIRE_TAKE
    return true;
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
    // F is deduced from the slot, so the untyped address gets the signature PipeWire's headers
    // declare.
    slot = reinterpret_cast<F>(symbol);
    return true;
  }

  void* handle_;
  Library table_;
};

}  // namespace

const Library* loadLibrary(std::string* error) {
  // Set only after full success: a failed call leaves it null, and the next call tries again.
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
  // Moving the pointer leaves the table at its address, so callers may keep the result until
  // static destruction.
  loaded = std::move(library);
  return &loaded->table();
}

}  // namespace audio_server::pw
