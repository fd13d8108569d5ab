#pragma once
#ifndef TAVRIN_SERVER_BACKEND_INTERNALS
#error "a header of the server backend, private to src/platform/server/ and its tests"
#endif
// Follows the device an engine plays on: which device is the system's
// default output, and that device's rate, stream layout and life. The audio
// system cannot remove a listener, so each one is registered once per device
// and outlives the watch (it then finds the watch gone and does nothing).
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>

#include "hal/audio_types.h"
#include "platform/audio_engine.h"

namespace platform {

class OutputDeviceWatch {
 public:
  // onChange runs on the main queue, once per bind, when the default output
  // moves to another device or the bound device's rate or channel count
  // changes or it dies. Notifications that change none of these are ignored.
  explicit OutputDeviceWatch(std::function<void()> onChange);
  ~OutputDeviceWatch();
  OutputDeviceWatch(const OutputDeviceWatch&) = delete;
  OutputDeviceWatch& operator=(const OutputDeviceWatch&) = delete;

  // Takes the current default output device (0 when there is none or it
  // cannot be read) and its format, and listens to it.
  void bind();
  // The bound device could not be played on (no server answered, or it
  // refused the stream): until the next bind, any notification the watch
  // hears counts as a change, since the engine has nothing to keep.
  void unusable();
  hal::AudioObjectID device() const;
  AudioFormat format() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
