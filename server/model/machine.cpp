/*
 * Keeps the simulated audio system: objects by id, id lists for devices, processes and taps, and
 * listeners for property changes. Changes go through store, which writes only a differing value
 * and queues a notice for each matching listener; takeNotices hands these over, so no listener
 * runs inside the model. The system object's properties mirror the id lists and are republished
 * after each addition or removal. Tap formats follow the default output device, and aggregates
 * take their input streams from their taps, so a change is passed on in that order.
 */
#include "server/model/machine.h"

#include <algorithm>

namespace audio_server {

namespace {

constexpr auto kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr auto kInput = kAudioObjectPropertyScopeInput;
constexpr auto kOutput = kAudioObjectPropertyScopeOutput;

// An AudioBufferList as the platform lays it out: count, padding, records.
std::string bufferList(const std::vector<std::uint32_t>& streams) {
  // The records start at offset 8 and take 16 bytes each: two streams give 40 bytes, none gives a
  // bare 8-byte header with count 0.
  std::string bytes(8 + 16 * streams.size(), '\0');
  const auto count = static_cast<std::uint32_t>(streams.size());
  std::memcpy(bytes.data(), &count, 4);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    AudioBuffer buffer;
    buffer.mNumberChannels = streams[i];
    std::memcpy(bytes.data() + 8 + 16 * i, &buffer, sizeof buffer);
  }
  return bytes;
}

// Adds a mute or volume control on the output scope. The device's output streams must be set
// beforehand, because they decide how many channel elements there are.
void putControls(AudioObject& device, std::uint32_t selector, ControlPlacement placement, bool settable,
                 const std::string& value) {
  const ValueType type = selector == kAudioDevicePropertyMute ? ValueType::u32 : ValueType::f32;
  if (placement == ControlPlacement::main || placement == ControlPlacement::both) {
    device.put(selector, type, value, settable, kOutput, 0);
  }
  if (placement == ControlPlacement::channels || placement == ControlPlacement::both) {
    // Element 0 is the main control and channels count from 1, so a stereo device with both
    // placements gets elements 0, 1 and 2.
    for (std::uint32_t c = 1; c <= device.channels(kOutput); ++c) {
      device.put(selector, type, value, settable, kOutput, c);
    }
  }
}

}  // namespace

// Describes interleaved 32-bit float samples: a frame holds one 4-byte sample per channel, so
// stereo takes 8 bytes, and a packet is a single frame.
AudioStreamBasicDescription tapStreamFormat(double rate, std::uint32_t channels) {
  AudioStreamBasicDescription format;
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 4 * channels;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 4 * channels;
  format.mChannelsPerFrame = channels;
  format.mBitsPerChannel = 32;
  return format;
}

// Creates the system object with all the properties that the model later updates. They must exist
// from the start, since store ignores a key that is not in the table.
Machine::Machine() {
  AudioObject system;
  system.id = kAudioObjectSystemObject;
  system.kind = ObjectKind::system;
  system.putU32(kAudioHardwarePropertyDefaultOutputDevice, 0, true);
  system.putU32(kAudioHardwarePropertyDefaultInputDevice, 0, true);
  system.put(kAudioHardwarePropertyDevices, ValueType::objectList, {});
  system.put(kAudioHardwarePropertyProcessObjectList, ValueType::objectList, {});
  system.put(kAudioHardwarePropertyTapList, ValueType::objectList, {});
  objects_.emplace(system.id, std::move(system));
}

const AudioObject* Machine::object(AudioObjectID id) const {
  const auto found = objects_.find(id);
  return found == objects_.end() ? nullptr : &found->second;
}

AudioObject* Machine::find(AudioObjectID id) {
  const auto found = objects_.find(id);
  return found == objects_.end() ? nullptr : &found->second;
}

AudioObject& Machine::newObject(ObjectKind kind) {
  AudioObject object;
  object.id = nextID_++;
  object.kind = kind;
  // The caller gets the object inside the map, not a copy, and fills it in before its id is put on
  // a list.
  return objects_.emplace(object.id, std::move(object)).first->second;
}

// Returns the matches in the order of the device list; a uid need not be unique, and no match
// gives an empty list.
std::vector<AudioObjectID> Machine::devicesWithUID(std::string_view uid) const {
  std::vector<AudioObjectID> found;
  for (const auto id : devices_) {
    if (objects_.at(id).text(kAudioDevicePropertyDeviceUID) == uid) found.push_back(id);
  }
  return found;
}

AudioObjectID Machine::processWithPID(pid_t pid) const {
  for (const auto id : processes_) {
    if (objects_.at(id).pid == pid) return id;
  }
  // 0 stands for "no process" and is no object's id here.
  return 0;
}

AudioObjectID Machine::defaultDevice(std::uint32_t selector) const {
  return objects_.at(kAudioObjectSystemObject).u32(selector);
}

// Updates an existing property and queues notices for it. Unlike put, it creates nothing and keeps
// the type and settable flag.
void Machine::store(AudioObject& object, const PropertyKey& key, std::string bytes) {
  auto found = object.properties.find(key);
  // Writing an equal value is silent, so refreshing everything wakes only the listeners of what
  // really changed.
  if (found == object.properties.end() || found->second.bytes == bytes) return;
  found->second.bytes = std::move(bytes);
  changed(object.id, key.selector);
}

// Listeners are found by object and selector alone, so a change on one channel's element reaches
// the same listeners as one on the main element.
void Machine::changed(AudioObjectID object, std::uint32_t selector) {
  const auto [first, last] = listeners_.equal_range({object, selector});
  for (auto it = first; it != last; ++it) notices_.push_back({it->second.owner, it->second.id});
}

void Machine::notify(AudioObjectID object, std::uint32_t selector) { changed(object, selector); }

std::vector<Notice> Machine::takeNotices() {
  std::vector<Notice> taken;
  // The swap leaves the queue empty, so each notice is handed out once.
  taken.swap(notices_);
  return taken;
}

void Machine::removeListeners(Owner owner) {
  std::erase_if(listeners_, [owner](const auto& entry) { return entry.second.owner == owner; });
  // Notices already queued have to go as well, or the owner would still be told after its
  // listeners were removed.
  std::erase_if(notices_, [owner](const Notice& n) { return n.owner == owner; });
}

void Machine::publishList(std::uint32_t selector, const std::vector<AudioObjectID>& ids) {
  std::string bytes(ids.size() * 4, '\0');
  // Ids are packed at 4 bytes each, so three devices give 12 bytes. An empty vector may have a
  // null data pointer, which memcpy must not be given.
  if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
  store(system(), {selector, kGlobal, 0}, std::move(bytes));
}

// Publishes the stream lists as properties for both scopes. The quiet path creates the entries for
// a new device; the notifying path relies on them being there already.
void Machine::putStreams(AudioObject& device, bool notifyChange) {
  const std::string in = bufferList(device.inputStreams);
  const std::string out = bufferList(device.outputStreams);
  if (!notifyChange) {
    device.put(kAudioDevicePropertyStreamConfiguration, ValueType::bytes, in, false, kInput);
    device.put(kAudioDevicePropertyStreamConfiguration, ValueType::bytes, out, false, kOutput);
    return;
  }
  store(device, {kAudioDevicePropertyStreamConfiguration, kInput, 0}, in);
  store(device, {kAudioDevicePropertyStreamConfiguration, kOutput, 0}, out);
}

// Fills in the whole object before its id enters the device list, so whoever sees the new list
// finds a complete device.
AudioObjectID Machine::addDevice(const DeviceParams& wanted) {
  AudioObject& device = newObject(ObjectKind::device);
  device.inputStreams = wanted.inputStreams;
  device.outputStreams = wanted.outputStreams;
  device.put(kAudioDevicePropertyDeviceUID, ValueType::string, wanted.uid);
  device.put(kAudioObjectPropertyName, ValueType::string, wanted.name);
  device.put(kAudioDevicePropertyNominalSampleRate, ValueType::f64, bytesOf(wanted.rate), true);
  // Stream lists come before the controls below, which count the output channels.
  putStreams(device, false);
  putControls(device, kAudioDevicePropertyMute, wanted.mute, wanted.muteSettable, bytesOf(std::uint32_t{0}));
  putControls(device, kAudioDevicePropertyVolumeScalar, wanted.volume, wanted.volumeSettable, bytesOf(1.0F));
  device.putU32(kAudioDevicePropertyDeviceIsAlive, wanted.alive ? 1 : 0);
  device.putU32(kAudioDevicePropertyDeviceIsRunningSomewhere, 0);
  const AudioObjectID id = device.id;
  devices_.push_back(id);
  publishList(kAudioHardwarePropertyDevices, devices_);
  return id;
}

AudioObjectID Machine::addProcess(const ProcessParams& wanted) {
  // One object per pid; a second request for the same pid adds nothing and answers 0.
  if (processWithPID(wanted.pid) != 0) return 0;
  AudioObject& process = newObject(ObjectKind::process);
  process.pid = wanted.pid;
  process.put(kAudioProcessPropertyPID, ValueType::i32, bytesOf(static_cast<std::int32_t>(wanted.pid)));
  process.put(kAudioProcessPropertyBundleID, ValueType::string, wanted.bundleID);
  process.putU32(kAudioProcessPropertyIsRunning, wanted.running ? 1 : 0);
  process.putU32(kAudioProcessPropertyIsRunningOutput, wanted.runningOutput ? 1 : 0);
  const AudioObjectID id = process.id;
  processes_.push_back(id);
  publishList(kAudioHardwarePropertyProcessObjectList, processes_);
  return id;
}

// Removes an object by id, whatever its kind, and leaves devices and taps to their own functions,
// which have more to clean up. False for an unknown id and for the system object.
bool Machine::removeObject(AudioObjectID id) {
  const AudioObject* object = find(id);
  if (object == nullptr) return false;
  switch (object->kind) {
    case ObjectKind::device:
      return destroyDeviceObject(id) == 0;
    case ObjectKind::tap:
      return destroyTapObject(id) == 0;
    case ObjectKind::process:
      objects_.erase(id);
      // The id is remembered after the object is gone, which keeps a departed process distinct
      // from an id that was never given out.
      departedProcesses_.insert(id);
      std::erase(processes_, id);
      publishList(kAudioHardwarePropertyProcessObjectList, processes_);
      return true;
    case ObjectKind::system:
      return false;
  }
  return false;
}

OSStatus Machine::destroyDeviceObject(AudioObjectID id) {
  AudioObject* device = find(id);
  if (device == nullptr || device->kind != ObjectKind::device) return kAudioHardwareBadObjectError;
  // Marked dead while the object still exists, because store needs it to find the property and
  // queue the notices. A device that was dead already causes none.
  store(*device, {kAudioDevicePropertyDeviceIsAlive, kGlobal, 0}, bytesOf(std::uint32_t{0}));
  objects_.erase(id);
  std::erase(devices_, id);
  publishList(kAudioHardwarePropertyDevices, devices_);
  // Runs after the id has left the device list, so the removed device cannot be chosen again.
  pickDefaultsAfterRemoval(id);
  return 0;
}

OSStatus Machine::destroyTapObject(AudioObjectID id) {
  AudioObject* tap = find(id);
  if (tap == nullptr || tap->kind != ObjectKind::tap) return kAudioHardwareBadObjectError;
  objects_.erase(id);
  std::erase(taps_, id);
  publishList(kAudioHardwarePropertyTapList, taps_);
  for (const auto device : devices_) {
    AudioObject& aggregate = objects_.at(device);
    // The id must be out of the aggregate's list before the refresh, which looks up each listed
    // tap and would throw for the erased one. Aggregates without this tap are left alone.
    if (std::erase(aggregate.aggregateTaps, id) > 0) refreshAggregate(aggregate, true);
  }
  return 0;
}

// Replaces a default that pointed to the removed device with the first living, physical device
// that has channels in that direction, or with none. If another device was the default, nothing
// changes.
void Machine::pickDefaultsAfterRemoval(AudioObjectID removed) {
  for (const auto& [selector, scope] : {std::pair{kAudioHardwarePropertyDefaultOutputDevice, kOutput},
                                        std::pair{kAudioHardwarePropertyDefaultInputDevice, kInput}}) {
    if (defaultDevice(selector) != removed) continue;
    AudioObjectID next = 0;
    for (const auto id : devices_) {
      const AudioObject& device = objects_.at(id);
      if (!device.isAggregate && device.u32(kAudioDevicePropertyDeviceIsAlive) != 0 &&
          device.channels(scope) > 0) {
        next = id;
        break;
      }
    }
    setDefaultDevice(selector, next, true);
  }
}

// Accepts a living device with channels in the matching direction. Id 0 skips these checks only if
// allowNone is set, and then clears the default.
OSStatus Machine::setDefaultDevice(std::uint32_t selector, AudioObjectID id, bool allowNone) {
  const std::uint32_t scope = selector == kAudioHardwarePropertyDefaultOutputDevice ? kOutput : kInput;
  if (id != 0 || !allowNone) {
    const AudioObject* device = find(id);
    if (device == nullptr || device->kind != ObjectKind::device ||
        device->u32(kAudioDevicePropertyDeviceIsAlive) == 0 || device->channels(scope) == 0) {
      return kAudioHardwareBadDeviceError;
    }
  }
  store(system(), {selector, kGlobal, 0}, bytesOf(id));
  // Comes after the store, since the refresh reads the new default from the system object. A new
  // default input does not affect the taps.
  if (selector == kAudioHardwarePropertyDefaultOutputDevice) refreshTapFormats();
  return 0;
}

OSStatus Machine::setNominalRate(AudioObjectID id, double rate) {
  AudioObject* device = find(id);
  if (device == nullptr || device->kind != ObjectKind::device) return kAudioHardwareBadObjectError;
  if (!validRate(rate)) return kAudioHardwareIllegalOperationError;
  store(*device, {kAudioDevicePropertyNominalSampleRate, kGlobal, 0}, bytesOf(rate));
  // Taps take their rate from the default output only, so other devices can change theirs without
  // a refresh.
  if (id == defaultDevice(kAudioHardwarePropertyDefaultOutputDevice)) refreshTapFormats();
  return 0;
}

bool Machine::setStreams(AudioObjectID id, std::vector<std::uint32_t> inputStreams,
                         std::vector<std::uint32_t> outputStreams) {
  AudioObject* device = find(id);
  if (device == nullptr || device->kind != ObjectKind::device) return false;
  device->inputStreams = std::move(inputStreams);
  device->outputStreams = std::move(outputStreams);
  // The properties exist since addDevice, so this takes the notifying path, and only a scope whose
  // streams differ raises a notice.
  putStreams(*device, true);
  return true;
}

// Writes a mute or volume value on the output scope. The element must exist exactly as placed: a
// device with a main control only refuses element 1.
bool Machine::setControl(AudioObjectID id, std::uint32_t selector, std::uint32_t element, std::string bytes) {
  AudioObject* device = find(id);
  if (device == nullptr || device->kind != ObjectKind::device) return false;
  const PropertyKey key{selector, kOutput, element};
  if (device->properties.count(key) == 0) return false;
  store(*device, key, std::move(bytes));
  return true;
}

bool Machine::setAlive(AudioObjectID id, bool alive) {
  AudioObject* device = find(id);
  if (device == nullptr || device->kind != ObjectKind::device) return false;
  // Widened to 32 bits because the property is stored as a 4-byte number, not as a one-byte bool.
  store(*device, {kAudioDevicePropertyDeviceIsAlive, kGlobal, 0}, bytesOf(std::uint32_t{alive}));
  return true;
}

bool Machine::setRunning(AudioObjectID id, bool running) {
  AudioObject* device = find(id);
  if (device == nullptr || device->kind != ObjectKind::device) return false;
  store(*device, {kAudioDevicePropertyDeviceIsRunningSomewhere, kGlobal, 0}, bytesOf(std::uint32_t{running}));
  return true;
}

bool Machine::setProcessOutput(AudioObjectID id, bool runningOutput) {
  AudioObject* process = find(id);
  if (process == nullptr || process->kind != ObjectKind::process) return false;
  store(*process, {kAudioProcessPropertyIsRunningOutput, kGlobal, 0}, bytesOf(std::uint32_t{runningOutput}));
  return true;
}

bool Machine::setProcessRunning(AudioObjectID id, bool running) {
  AudioObject* process = find(id);
  if (process == nullptr || process->kind != ObjectKind::process) return false;
  store(*process, {kAudioProcessPropertyIsRunning, kGlobal, 0}, bytesOf(std::uint32_t{running}));
  return true;
}

// Recomputes the format of each tap from the default output device, then the aggregates built on
// them.
void Machine::refreshTapFormats() {
  const AudioObject* out = find(defaultDevice(kAudioHardwarePropertyDefaultOutputDevice));
  // Without a default output, taps fall back to 48000 Hz and two channels.
  const double rate = out != nullptr ? out->f64(kAudioDevicePropertyNominalSampleRate) : 48000.0;
  const std::uint32_t outChannels = out != nullptr ? out->channels(kOutput) : 2;
  for (const auto id : taps_) {
    AudioObject& tap = objects_.at(id);
    const auto& d = *tap.tapDescription;
    // With a six-channel output, a mono tap gets 1 channel, a mixdown 2 and a plain tap 6. An
    // output without channels counts as stereo, so a format never has zero channels.
    const std::uint32_t channels = d.mono ? 1 : (d.mixdown || outChannels == 0 ? 2 : outChannels);
    store(tap, {kAudioTapPropertyFormat, kGlobal, 0}, bytesOf(tapStreamFormat(rate, channels)));
  }
  // A second loop, because the aggregates read the formats that the first one has just stored.
  for (const auto id : devices_) {
    AudioObject& device = objects_.at(id);
    if (device.isAggregate) refreshAggregate(device, true);
  }
}

// Rebuilds the input side with one stream per tap, in list order: a mono and a stereo tap give {1,
// 2}, three channels in all. The output streams stay as they are.
void Machine::refreshAggregate(AudioObject& aggregate, bool notifyChange) {
  aggregate.inputStreams.clear();
  for (const auto tapID : aggregate.aggregateTaps) {
    const auto format =
        valueOf<AudioStreamBasicDescription>(objects_.at(tapID).text(kAudioTapPropertyFormat));
    aggregate.inputStreams.push_back(format.mChannelsPerFrame);
  }
  putStreams(aggregate, notifyChange);
}

}  // namespace audio_server
