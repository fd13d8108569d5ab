// Round trips to the simulated audio system, and the sequence of calls that
// list-devices makes, against a server running in this process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/audio_system.h"
#include "server/engines/sim/profile.h"
#include "server/engines/sim/sim_engine.h"
#include "server/server/server.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

// Element 0 is the main element, so the address refers to the object as a whole and not to one
// channel.
constexpr AudioObjectPropertyAddress global(std::uint32_t selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, 0};
}

// One server for the whole run, on a private socket.
void startServer() {
  // The initializer of a function-local static runs once, so the first benchmark to call this
  // starts the server and later calls return at once.
  static const bool started = [] {
    static std::string directory =
        std::filesystem::temp_directory_path() / ("tavrin-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    // Static storage lets the thread's captureless lambda name the path.
    static std::string socket = directory + "/sock";
    ::setenv("TAVRIN_AUDIO_SERVER_SOCKET", socket.c_str(), 1);
    // The machine, socket and engine are locals of this thread, so they last exactly as long as
    // run() does. Nothing joins the thread.
    std::thread([] {
      audio_server::Machine machine;
      audio_server::loadProfile(machine, audio_server::defaultProfile());
      audio_server::ServerSocket listening;
      std::string error;
      // Without a listening server the polling loop below would never end, so a failed open stops
      // the process.
      if (listening.open(socket, &error) != audio_server::ServerSocket::Outcome::listening) std::abort();
      audio_server::SimEngine engine(machine);
      audio_server::Server(machine, engine, listening).run();
    }).detach();
    // Polls until the device list answers, which keeps the server's start-up out of the first
    // measured call.
    while (!platform::hasProperty(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }();
  (void)started;
}

void BM_GetScalar(benchmark::State& state) {
  startServer();
  AudioObjectID device = 0;
  for (auto _ : state) {
    // Set again on every pass, because the call takes a pointer to it and may overwrite it. An
    // AudioObjectID has 4 bytes.
    std::uint32_t size = 4;
    platform::getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDefaultOutputDevice), 0,
                              nullptr, &size, &device);
    benchmark::DoNotOptimize(device);
  }
}
BENCHMARK(BM_GetScalar);

// What list-devices asks: defaults, the list, then per device UID, name,
// stream configurations (size and data, both scopes) and rate.
void BM_ListDevicesCalls(benchmark::State& state) {
  // Outside the timed loop, so only the calls themselves are measured.
  startServer();
  for (auto _ : state) {
    for (const auto selector :
         {kAudioHardwarePropertyDefaultOutputDevice, kAudioHardwarePropertyDefaultInputDevice}) {
      AudioObjectID id = 0;
      std::uint32_t size = 4;
      platform::getPropertyData(kAudioObjectSystemObject, global(selector), 0, nullptr, &size, &id);
    }
    std::uint32_t size = 0;
    platform::getPropertyDataSize(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), &size);
    // The size comes back in bytes and each ID takes 4, so 12 bytes make room for three devices.
    std::vector<AudioObjectID> devices(size / 4);
    platform::getPropertyData(kAudioObjectSystemObject, global(kAudioHardwarePropertyDevices), 0, nullptr,
                              &size, devices.data());
    for (const auto device : devices) {
      std::optional<std::string> text;
      platform::getStringProperty(device, global(kAudioDevicePropertyDeviceUID), &text);
      platform::getStringProperty(device, global(kAudioObjectPropertyName), &text);
      for (const auto scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
        const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreamConfiguration, scope, 0};
        // A stream configuration varies in length with the device's buffers, so its size is asked
        // for first and the data read into raw bytes.
        std::uint32_t bytes = 0;
        platform::getPropertyDataSize(device, streams, &bytes);
        std::vector<char> buffer(bytes);
        platform::getPropertyData(device, streams, 0, nullptr, &bytes, buffer.data());
      }
      double rate = 0;
      // The nominal rate is a 64-bit float, hence 8 bytes.
      std::uint32_t rateSize = 8;
      platform::getPropertyData(device, global(kAudioDevicePropertyNominalSampleRate), 0, nullptr, &rateSize,
                                &rate);
      benchmark::DoNotOptimize(rate);
    }
  }
}
BENCHMARK(BM_ListDevicesCalls);

}  // namespace
