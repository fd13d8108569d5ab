// The server backend's engine: a play stream on the default output device whose
// render requests are answered, on a thread of the engine's own, with the
// source node's audio pulled through the resampling mixer.
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "hal/audio_codes.h"
#include "platform/audio_engine.h"
#include "platform/server/output_device_watch.h"
#include "platform/server/resampling_mixer.h"
#include "platform/server/server_stream.h"
#include "platform/server/stream_end_notice.h"
#include "platform/thread.h"
#include "posix/real_time.h"

namespace platform {

namespace {

bool fail(EngineError* error, std::string description, hal::OSStatus code) {
  if (error != nullptr) *error = {std::move(description), code};
  return false;
}

class ServerAudioEngine final : public AudioEngine {
 public:
  ServerAudioEngine()
      : watch_([this] { onConfigurationChange(); }), ended_([this] {
          if (running_) onConfigurationChange();
        }) {}
  ~ServerAudioEngine() override { stop(); }

  bool setSource(double sampleRate, RenderBlock render) override {
    if (!ResamplingMixer::supportsRate(sampleRate)) return false;
    sourceRate_ = sampleRate;
    render_ = std::move(render);
    return true;
  }

  void prepare() override {
    if (running_) return;  // still bound to the device it plays on
    watch_.bind();
    changeReported_ = false;
    format_ = watch_.format();
  }

  bool start(EngineError* error) override {
    if (running_) return true;
    if (!render_) return fail(error, "no source node is attached", hal::kAudioHardwareUnspecifiedError);
    prepare();
    hal::OSStatus status = 0;
    auto stream = ServerStream::open(audio_server::StreamKind::play, watch_.device(), &status);
    if (!stream) {
      watch_.unusable();
      return fail(error, "the default output device did not start a stream", status);
    }
    const auto& grant = stream->format();
    // The device asks for one period (a graph cycle, when shared) at a time:
    // buffers for the largest are all the render path ever needs, and a
    // larger request is cut to it.
    auto mixer =
        ResamplingMixer::create(sourceRate_, grant.sampleRate, grant.channels, stream->maxFrames(), render_);
    if (!mixer) {
      return fail(error, "the device's format cannot be mixed to",
                  hal::kAudioHardwareUnsupportedOperationError);
    }
    format_ = {grant.sampleRate, grant.channels};
    stream_ = std::move(stream);
    mixer_ = std::move(mixer);
    stopping_.store(false, std::memory_order_relaxed);
    thread_ = startSignalBlockedThread([this] { renderLoop(); });
    running_ = true;
    return true;
  }

  void stop() override {
    if (thread_.joinable()) {
      stopping_.store(true, std::memory_order_release);
      stream_->interrupt();
      thread_.join();
    }
    // Closing the connection ends the stream on the server.
    stream_.reset();
    mixer_.reset();
    ended_.clear();
    running_ = false;
  }

  bool isRunning() const override { return running_; }

  AudioFormat outputFormat() const override { return format_; }

  void setConfigurationChangeHandler(std::function<void()> handler) override {
    onChange_ = std::move(handler);
  }

 private:
  // The render thread. Nothing here allocates or locks: a shared stream's
  // frames go straight into the block; otherwise the stream reads its
  // requests into a buffer it owns and sends from one reserved for a period.
  void renderLoop() {
    // Refused (no privilege): a loaded machine can then make its answers late.
    posix::requestRealTime(posix::kRenderPriority);
    ServerStream& stream = *stream_;
    ResamplingMixer& mixer = *mixer_;
    if (stream.shared()) {
      while (auto request = stream.nextShared()) {
        if (stopping_.load(std::memory_order_acquire)) return;
        request->frames = mixer.render(request->frames, stream.slot(*request));
        stream.publish(*request);
      }
    } else {
      while (auto request = stream.nextRequest()) {
        if (stopping_.load(std::memory_order_acquire)) return;
        request->frames = mixer.render(request->frames);
        if (!stream.send(*request, mixer.output())) break;
      }
    }
    // Not asked to stop: the server closed the stream.
    if (!stopping_.load(std::memory_order_acquire)) ended_.raise();
  }

  // A change can arrive twice (the stream's end and a listener); the
  // handler hears of it once until its own prepare.
  void onConfigurationChange() {
    if (changeReported_) return;
    changeReported_ = true;
    stop();
    // The handler reports the device it will play on now, not the one just left.
    prepare();
    changeReported_ = true;
    const auto handler = onChange_;  // it may replace itself
    if (handler) handler();
  }

  double sourceRate_ = 0;
  RenderBlock render_;
  std::function<void()> onChange_;
  AudioFormat format_;
  bool running_ = false;
  bool changeReported_ = false;

  std::unique_ptr<ServerStream> stream_;
  std::unique_ptr<ResamplingMixer> mixer_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  OutputDeviceWatch watch_;
  StreamEndNotice ended_;
};

}  // namespace

std::unique_ptr<AudioEngine> AudioEngine::create() { return std::make_unique<ServerAudioEngine>(); }

}  // namespace platform
