// The null backend's engine: it accepts a source and never starts.
//
// A backend's engine MUST: render on a thread of its own that blocks every
// signal; allocate its buffers in prepare/start (sized for the largest period
// the device can ask for) and never while rendering; return from start only
// once the device has granted the stream; join the render thread in stop; and
// on a change of the default output device (or of its rate, layout or life)
// stop itself and post the configuration-change handler on the main queue.
#include <cmath>

#include "hal/audio_codes.h"
#include "platform/audio_engine.h"

namespace platform {

namespace {

class NullAudioEngine final : public AudioEngine {
 public:
  bool setSource(double sampleRate, RenderBlock render) override {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return false;
    render_ = std::move(render);
    return true;
  }
  void prepare() override {}
  bool start(EngineError* error) override {
    if (error != nullptr) *error = {"no audio system is running", hal::kAudioHardwareNotRunningError};
    return false;
  }
  void stop() override {}
  bool isRunning() const override { return false; }
  AudioFormat outputFormat() const override { return {}; }
  void setConfigurationChangeHandler(std::function<void()> handler) override {
    onChange_ = std::move(handler);
  }

 private:
  RenderBlock render_;
  std::function<void()> onChange_;
};

}  // namespace

std::unique_ptr<AudioEngine> AudioEngine::create() { return std::make_unique<NullAudioEngine>(); }

}  // namespace platform
