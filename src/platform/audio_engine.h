#pragma once
// The audio engine: one source node whose render block produces mono float
// samples at the source rate, a main mixer that resamples them to the output
// device's rate and copies mono to every channel, and an output node on the
// system's default output device.
//
// Threads:
//   - Everything but the render block is called on the main thread.
//   - The render block runs on the engine's render thread, one call per
//     device period, from `start` until `stop` returns. It must not lock,
//     allocate or make system calls; the engine calls it with buffers that
//     were allocated by `prepare`/`start`, never while rendering.
//   - The render thread blocks every signal, so signals meant for the main
//     queue's sources are never taken by it.
// Allocation: `create`, `setSource`, `prepare` and `start` may allocate;
// the render path (the engine's own resampling and copying, and the block)
// allocates nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hal/audio_types.h"

namespace platform {

// One channel's samples (or interleaved channels) handed to the render block.
struct AudioBuffer {
  std::uint32_t numberChannels = 1;
  std::uint32_t dataByteSize = 0;
  void* data = nullptr;
};

struct AudioBufferList {
  std::uint32_t numberBuffers = 0;
  AudioBuffer* buffers = nullptr;
};

// Fills `frameCount` float samples into output.buffers[0] (and the same
// signal into any further buffer); may set *isSilence when it wrote only
// zeros. sampleTime counts frames at the source rate since `start`.
using RenderBlock = std::function<hal::OSStatus(bool* isSilence, std::uint64_t sampleTime,
                                                std::uint32_t frameCount, AudioBufferList& output)>;

struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
};

struct EngineError {
  std::string description;
  std::int64_t code = 0;
};

class AudioEngine {
 public:
  // Backend-provided. Never null.
  static std::unique_ptr<AudioEngine> create();

  virtual ~AudioEngine() = default;
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // Attaches the source node (mono float32 at sampleRate) and connects it to
  // the main mixer. False when no such format can be made (a rate that is not
  // a positive finite number the engine supports).
  virtual bool setSource(double sampleRate, RenderBlock render) = 0;

  // Binds the output node to the current default output device.
  virtual void prepare() = 0;
  // Returns once the device has granted the stream: from then on the process
  // is an audio-producing process of the audio system. False with *error
  // filled when the stream cannot be started.
  virtual bool start(EngineError* error) = 0;
  // Joins the render thread: after it returns the render block is not running
  // and will not run until the next `start`. Idempotent.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;

  // The output node's format on bus 0 (the device's rate and channels);
  // zeros before the first `prepare`.
  virtual AudioFormat outputFormat() const = 0;

  // Runs on the main queue after the default output device changed, its rate
  // or stream layout changed, it died, or the audio system ended the stream.
  // The engine has stopped itself by then and `outputFormat` is already the
  // new default device's; `prepare` + `start` open it.
  virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;

 protected:
  AudioEngine() = default;
};

}  // namespace platform
