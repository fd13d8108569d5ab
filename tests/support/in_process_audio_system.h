#pragma once
// The audio system in this process, over the simulated audio system's model:
// no server, no socket, no second process. Listener blocks reach the main
// queue in the order of the changes, as they would from a server; set-up
// verbs and faults go straight to the model.
//
// Any thread may call it; blocks run on the thread that runs the main queue.

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/audio_system.h"
#include "server/model/machine.h"
#include "support/server_control.h"

namespace testsupport {

// One call the audio system received: its name as `ctl fail` names it
// ("get", "set", "create_tap", ...; the tap description is 'tdsc' under
// "get"/"set"), its object and its selector (0 for create and destroy).
struct AudioCall {
  std::string call;
  hal::AudioObjectID object = 0;
  std::uint32_t selector = 0;

  // A call that changes the system: set, create or destroy.
  bool writes() const { return call != "get" && call != "get_size" && call != "has" && call != "settable" &&
                               call != "get_string" && call != "add_listener"; }
  bool operator==(const AudioCall&) const = default;
};

class InProcessAudioSystem final : public platform::AudioSystem, public ServerControl {
 public:
  InProcessAudioSystem();  // the default machine

  // A new machine from the profile (the default machine when null). The old
  // one's listeners, faults and blocks not yet run are dropped with it.
  void reset(const Json& profile = nullptr);

  Json runVerb(const Json& request) const override;

  // The next audio-system call throws this instead of answering, as any call
  // may when memory runs out.
  void throwFromNextCall(std::exception_ptr error);

  // Every call received since the last reset or clearCalls, in order.
  std::vector<AudioCall> calls() const;
  void clearCalls();

  hal::OSStatus getPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                                void* outData) override;
  hal::OSStatus getPropertyDataSize(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                    std::uint32_t* outDataSize) override;
  hal::OSStatus setPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                std::uint32_t dataSize, const void* data) override;
  bool hasProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address) override;
  hal::OSStatus isPropertySettable(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                   bool* outSettable) override;
  hal::OSStatus getStringProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                  std::optional<std::string>* out) override;
  hal::OSStatus getTapDescription(hal::AudioObjectID tap, std::optional<hal::TapDescription>* out) override;
  hal::OSStatus setTapDescription(hal::AudioObjectID tap, const hal::TapDescription& description) override;
  hal::OSStatus createProcessTap(const hal::TapDescription& description, hal::AudioObjectID* outTap) override;
  hal::OSStatus destroyProcessTap(hal::AudioObjectID tap) override;
  hal::OSStatus createAggregateDevice(const nlohmann::json& description,
                                      hal::AudioObjectID* outDevice) override;
  hal::OSStatus destroyAggregateDevice(hal::AudioObjectID device) override;
  hal::OSStatus addPropertyListener(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                    platform::PropertyListenerBlock block) override;
  // Its calls cost no trip: each read is made when it comes.
  void readAhead(const std::vector<platform::ExpectedRead>& /*reads*/) override {}
  void endReadAhead() override {}

 private:
  // Notes the call, then throws what throwFromNextCall staged, once. Needs mutex_.
  void record(const char* call, hal::AudioObjectID object, std::uint32_t selector);
  void raiseStaged();
  // Posts the blocks of the listeners the last change called. Needs mutex_.
  void deliver() const;

  mutable std::mutex mutex_;
  std::unique_ptr<audio_server::Machine> machine_;
  std::map<std::uint32_t, platform::PropertyListenerBlock> blocks_;
  std::exception_ptr staged_;
  std::vector<AudioCall> calls_;
  // Blocks posted for an earlier machine see a newer generation and do not run.
  std::shared_ptr<std::atomic<std::uint64_t>> generation_;
};

}  // namespace testsupport
