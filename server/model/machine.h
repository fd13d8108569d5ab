#pragma once
// The simulated audio system's state: the system object, devices, process
// objects, taps and aggregates, their properties, listeners and injected
// faults. Pure: no I/O. Object IDs only grow, so none is ever reused.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/model/audio_object.h"
#include "server/model/device_losses.h"
#include "server/model/faults.h"
#include "server/model/object_params.h"
#include "server/vocabulary.h"

namespace audio_server {

// Who registered a listener (one per server connection).
using Owner = std::uint64_t;

// Carries clients' writes out on a real audio system; the model then follows
// what that system reports. The machine has already found the write well
// formed (object, property, settable, size) and applied injected faults.
class PropertyWriter {
 public:
  virtual ~PropertyWriter() = default;
  virtual OSStatus write(AudioObjectID object, const AudioObjectPropertyAddress& address,
                         std::string_view data) = 0;
  // Whether an aggregate may take this UID there; 0 when it may.
  virtual OSStatus admitAggregate(std::string_view /*uid*/) const { return 0; }
};

// A listener to call, in the order the changes happened.
struct Notice {
  Owner owner = 0;
  std::uint32_t listenerId = 0;
};

class Machine {
 public:
  Machine();

  // --- Platform calls as clients make them; injected faults apply. ---
  OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& address, std::string_view qualifier,
               std::uint32_t room, std::string& out);
  OSStatus getSize(AudioObjectID object, const AudioObjectPropertyAddress& address, std::uint32_t& size);
  OSStatus set(AudioObjectID object, const AudioObjectPropertyAddress& address, std::string_view data);
  bool has(AudioObjectID object, const AudioObjectPropertyAddress& address);
  OSStatus isSettable(AudioObjectID object, const AudioObjectPropertyAddress& address, bool& settable);
  OSStatus getString(AudioObjectID object, const AudioObjectPropertyAddress& address,
                     std::optional<std::string>& out);
  OSStatus getTapDescription(AudioObjectID tap, std::optional<hal::TapDescription>& out);
  OSStatus setTapDescription(AudioObjectID tap, const hal::TapDescription& description);
  OSStatus createTap(const hal::TapDescription& description, AudioObjectID& out);
  OSStatus destroyTap(AudioObjectID tap);
  OSStatus createAggregate(const nlohmann::json& description, AudioObjectID& out);
  OSStatus destroyAggregate(AudioObjectID device);
  OSStatus addListener(AudioObjectID object, const AudioObjectPropertyAddress& address, Owner owner,
                       std::uint32_t& listenerId);

  void removeListeners(Owner owner);
  std::vector<Notice> takeNotices();

  // --- Management by profiles, `ctl` and the server; no faults. ---
  AudioObjectID addDevice(const DeviceParams& wanted);
  // 0 when a process object with that PID exists already.
  AudioObjectID addProcess(const ProcessParams& wanted);
  // Devices go not-alive first, then leave the list; processes and taps just leave.
  bool removeObject(AudioObjectID object);
  // selector 'dOut' or 'dIn '; device 0 leaves the system without a default.
  OSStatus setDefaultDevice(std::uint32_t selector, AudioObjectID device, bool allowNone = false);
  // A rate the device does not offer is refused ('nope'), as the platform does.
  OSStatus setNominalRate(AudioObjectID device, double rate);
  bool setAlive(AudioObjectID device, bool alive);
  bool setRunning(AudioObjectID device, bool running);
  // 'piro' of a process object: it is playing audio.
  bool setProcessOutput(AudioObjectID process, bool runningOutput);
  // 'pir?' of a process object: it has audio I/O running.
  bool setProcessRunning(AudioObjectID process, bool running);
  // uidText: what 'tuid' reports instead of the UUID's canonical text.
  OSStatus addTap(const hal::TapDescription& description, const std::optional<std::string>& uidText,
                  AudioObjectID& out);
  // Validates the dictionary as the platform does; duplicate UIDs are allowed.
  OSStatus addAggregate(const nlohmann::json& description, AudioObjectID& out);
  // Calls the listeners of (object, selector) without a change.
  void notify(AudioObjectID object, std::uint32_t selector);
  // Channels per stream, for a device whose streams came or went.
  bool setStreams(AudioObjectID device, std::vector<std::uint32_t> inputStreams,
                  std::vector<std::uint32_t> outputStreams);
  // A mute or volume value as the audio system reports it (no clamping, no faults).
  bool setControl(AudioObjectID device, std::uint32_t selector, std::uint32_t element, std::string bytes);
  // Null: writes change the model itself. The writer must outlive the machine's use of it.
  void setWriter(PropertyWriter* writer) { writer_ = writer; }

  FaultTable& faults() { return faults_; }
  const FaultTable& faults() const { return faults_; }
  const AudioObject* object(AudioObjectID id) const;
  const std::vector<AudioObjectID>& devices() const { return devices_; }
  const std::vector<AudioObjectID>& processes() const { return processes_; }
  const std::vector<AudioObjectID>& taps() const { return taps_; }
  std::vector<AudioObjectID> devicesWithUID(std::string_view uid) const;
  AudioObjectID processWithPID(pid_t pid) const;
  AudioObjectID defaultDevice(std::uint32_t selector) const;

  // Where the engine counts what a device's periods lost.
  DeviceLosses& losses(AudioObjectID device) { return losses_[device]; }

  // The whole machine as `ctl state` reports it.
  nlohmann::json state() const;

 private:
  // The same calls without faults; setValue after checkWrite.
  OSStatus getValue(AudioObjectID object, const AudioObjectPropertyAddress& address,
                    std::string_view qualifier, std::uint32_t room, std::string& out) const;
  OSStatus setValue(AudioObjectID object, const AudioObjectPropertyAddress& address, std::string_view data);
  // Whether a client may write these bytes there at all.
  OSStatus checkWrite(AudioObjectID object, const AudioObjectPropertyAddress& address,
                      std::string_view data) const;
  OSStatus checkTapDescription(const hal::TapDescription& description) const;
  OSStatus destroyTapObject(AudioObjectID tap);
  OSStatus destroyDeviceObject(AudioObjectID device);

  AudioObject* find(AudioObjectID id);
  AudioObject& newObject(ObjectKind kind);
  void store(AudioObject& object, const PropertyKey& key, std::string bytes);
  void changed(AudioObjectID object, std::uint32_t selector);
  void publishList(std::uint32_t selector, const std::vector<AudioObjectID>& ids);
  void putStreams(AudioObject& device, bool notifyChange);
  // The nominal rate and the rates the device offers: those common hardware
  // runs at and the one it was made with.
  static void putRates(AudioObject& device, double rate);
  // Keeps tap formats and aggregate inputs in step with the default output device.
  void refreshTapFormats();
  void refreshAggregate(AudioObject& aggregate, bool notifyChange);
  void pickDefaultsAfterRemoval(AudioObjectID removed);

  AudioObject& system() { return objects_.at(kAudioObjectSystemObject); }

  std::map<AudioObjectID, AudioObject> objects_;
  std::vector<AudioObjectID> devices_;
  std::vector<AudioObjectID> processes_;
  std::vector<AudioObjectID> taps_;
  // Process objects that went away: taps may still name them (IDs are never reused).
  std::set<AudioObjectID> departedProcesses_;
  AudioObjectID nextID_ = kAudioObjectSystemObject + 1;
  std::map<AudioObjectID, DeviceLosses> losses_;

  struct Listener {
    Owner owner;
    std::uint32_t id;
  };
  std::multimap<std::pair<AudioObjectID, std::uint32_t>, Listener> listeners_;
  std::uint32_t nextListenerID_ = 1;
  std::vector<Notice> notices_;

  FaultTable faults_;
  PropertyWriter* writer_ = nullptr;
};

// The stream format a tap delivers: float32 packed PCM.
AudioStreamBasicDescription tapStreamFormat(double rate, std::uint32_t channels);

}  // namespace audio_server
