// Platform calls as clients make them: injected faults first, then the model.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "server/model/machine.h"

namespace audio_server {

namespace {

// Each public call takes a matching injected fault before it touches any object, and resets its
// output before that, so an injected error leaves the output empty or zero. Reads then find the
// object and its property and hand back stored bytes. Writes pass checkWrite and go either to the
// attached writer or to setValue. Taps and aggregates are created and destroyed through functions
// that management code shares and that take no faults.
constexpr auto kGlobal = kAudioObjectPropertyScopeGlobal;
// Where faults look for the tap description, which has calls of its own.
constexpr AudioObjectPropertyAddress kTapDescription{kAudioTapPropertyDescription, kGlobal, 0};

// PID translation is answered without consulting the stored properties, so getValue, getSize, has
// and isSettable test for it before calling find. Scope and element are ignored.
bool isTranslatePID(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  return object == kAudioObjectSystemObject &&
         address.mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject;
}

}  // namespace

OSStatus Machine::getValue(AudioObjectID id, const AudioObjectPropertyAddress& address,
                           std::string_view qualifier, std::uint32_t room, std::string& out) const {
  out.clear();
  const AudioObject* object = this->object(id);
  if (object == nullptr) return kAudioHardwareBadObjectError;
  if (isTranslatePID(id, address)) {
    // The qualifier must be exactly the four bytes of a PID, and the caller needs room for a
    // four-byte object ID.
    if (qualifier.size() != sizeof(std::int32_t) || room < 4) return kAudioHardwareBadPropertySizeError;
    std::int32_t pid = 0;
    std::memcpy(&pid, qualifier.data(), sizeof pid);
    out = bytesOf(processWithPID(pid));
    return 0;
  }
  const Property* property = object->find(address);
  if (property == nullptr) return kAudioHardwareUnknownPropertyError;
  switch (property->type) {
    // These types never leave as raw bytes; getString and getTapDescription deliver them.
    case ValueType::string:
    case ValueType::tapDescription:
      return kAudioHardwareUnsupportedOperationError;
    case ValueType::objectList:
      // A short buffer gets as many whole IDs as fit, not an error: room 10 gives 10 / 4 * 4 = 8
      // bytes, so two IDs. Room below 4 succeeds with no bytes.
      out = property->bytes.substr(0, std::min<std::size_t>(room / 4 * 4, property->bytes.size()));
      return 0;
    case ValueType::bytes:
      out = property->bytes.substr(0, std::min<std::size_t>(room, property->bytes.size()));
      return 0;
    default:
      // The remaining types are delivered whole or refused, since part of a value would be
      // meaningless.
      if (room < property->bytes.size()) return kAudioHardwareBadPropertySizeError;
      out = property->bytes;
      return 0;
  }
}

OSStatus Machine::get(AudioObjectID object, const AudioObjectPropertyAddress& address,
                      std::string_view qualifier, std::uint32_t room, std::string& out) {
  out.clear();
  std::optional<Fault> fault;
  // A fault set for PID translation takes precedence; the general get fault is looked up only when
  // there is none.
  if (isTranslatePID(object, address)) fault = faults_.take(FaultCall::translatePid, object, address);
  if (!fault) fault = faults_.take(FaultCall::get, object, address);
  if (fault && fault->status != 0) return fault->status;
  const OSStatus status = getValue(object, address, qualifier, room, out);
  // A shortening fault only trims a successful answer and keeps status 0. With shortBytes 2 a
  // four-byte value comes back as two bytes, while shortBytes 8 leaves it alone.
  if (status == 0 && fault && fault->shortBytes && out.size() > *fault->shortBytes) {
    out.resize(*fault->shortBytes);
  }
  return status;
}

OSStatus Machine::getSize(AudioObjectID id, const AudioObjectPropertyAddress& address, std::uint32_t& size) {
  size = 0;
  if (auto fault = faults_.take(FaultCall::getSize, id, address); fault && fault->status != 0) {
    return fault->status;
  }
  const AudioObject* object = this->object(id);
  if (object == nullptr) return kAudioHardwareBadObjectError;
  if (isTranslatePID(id, address)) {
    size = 4;
    return 0;
  }
  const Property* property = object->find(address);
  if (property == nullptr) return kAudioHardwareUnknownPropertyError;
  const std::uint32_t fixed = property->fixedSize();
  // A fixed size of 0 means the type does not set the length, so the stored bytes do. No type is
  // refused here, unlike in getValue.
  size = fixed != 0 ? fixed : static_cast<std::uint32_t>(property->bytes.size());
  return 0;
}

bool Machine::has(AudioObjectID id, const AudioObjectPropertyAddress& address) {
  // There is no status to return, so an injected error shows up as a missing property.
  if (auto fault = faults_.take(FaultCall::has, id, address); fault && fault->status != 0) {
    return false;
  }
  const AudioObject* object = this->object(id);
  return object != nullptr && (isTranslatePID(id, address) || object->find(address) != nullptr);
}

OSStatus Machine::isSettable(AudioObjectID id, const AudioObjectPropertyAddress& address, bool& settable) {
  settable = false;
  if (auto fault = faults_.take(FaultCall::settable, id, address); fault && fault->status != 0) {
    return fault->status;
  }
  const AudioObject* object = this->object(id);
  if (object == nullptr) return kAudioHardwareBadObjectError;
  // The translation exists but cannot be written: success, with settable left false.
  if (isTranslatePID(id, address)) return 0;
  const Property* property = object->find(address);
  if (property == nullptr) return kAudioHardwareUnknownPropertyError;
  settable = property->settable;
  return 0;
}

OSStatus Machine::getString(AudioObjectID id, const AudioObjectPropertyAddress& address,
                            std::optional<std::string>& out) {
  out.reset();
  if (auto fault = faults_.take(FaultCall::getString, id, address)) {
    // With noValue and status 0 the call succeeds but out stays empty, so callers must test the
    // optional as well as the status.
    if (fault->status != 0 || fault->noValue) return fault->status;
  }
  const AudioObject* object = this->object(id);
  if (object == nullptr) return kAudioHardwareBadObjectError;
  const Property* property = object->find(address);
  if (property == nullptr) return kAudioHardwareUnknownPropertyError;
  if (property->type != ValueType::string) return kAudioHardwareUnsupportedOperationError;
  out = property->bytes;
  return 0;
}

OSStatus Machine::set(AudioObjectID id, const AudioObjectPropertyAddress& address, std::string_view data) {
  if (auto fault = faults_.take(FaultCall::set, id, address)) {
    // An ignored write returns status 0 here, before checkWrite, so even a malformed write looks
    // successful and changes nothing.
    if (fault->status != 0 || fault->ignore) return fault->status;
  }
  if (const OSStatus status = checkWrite(id, address, data); status != 0) return status;
  // With a writer attached, setValue is not called, so the clamping and normalising done there do
  // not apply to what the writer receives.
  return writer_ != nullptr ? writer_->write(id, address, data) : setValue(id, address, data);
}

OSStatus Machine::checkWrite(AudioObjectID id, const AudioObjectPropertyAddress& address,
                             std::string_view data) const {
  const AudioObject* object = this->object(id);
  if (object == nullptr) return kAudioHardwareBadObjectError;
  const Property* property = object->find(address);
  if (property == nullptr) return kAudioHardwareUnknownPropertyError;
  // The order of checks decides the error: a read-only string reports an illegal operation, not an
  // unsupported one.
  if (!property->settable) return kAudioHardwareIllegalOperationError;
  if (property->type == ValueType::string || property->type == ValueType::tapDescription) {
    return kAudioHardwareUnsupportedOperationError;
  }
  const std::uint32_t fixed = property->fixedSize();
  // Types without a fixed size accept data of any length, including none.
  if (fixed != 0 && data.size() != fixed) return kAudioHardwareBadPropertySizeError;
  return 0;
}

OSStatus Machine::setValue(AudioObjectID id, const AudioObjectPropertyAddress& address,
                           std::string_view data) {
  AudioObject* object = find(id);  // checked by checkWrite
  const std::string bytes(data);
  const std::uint32_t selector = address.mSelector;

  if (object->kind == ObjectKind::system && (selector == kAudioHardwarePropertyDefaultOutputDevice ||
                                             selector == kAudioHardwarePropertyDefaultInputDevice)) {
    return setDefaultDevice(selector, valueOf<AudioObjectID>(bytes));
  }
  if (selector == kAudioDevicePropertyNominalSampleRate) {
    return setNominalRate(id, valueOf<double>(bytes));
  }
  // The stored key, which may be the global one answering this scope.
  PropertyKey key{selector, address.mScope, address.mElement};
  // A write to the output scope lands on the global entry when only that one exists. The element
  // is kept as given.
  if (object->properties.count(key) == 0) key.scope = kGlobal;
  if (selector == kAudioDevicePropertyMute) {
    // Any nonzero value is stored as 1, so writing 5 reads back as 1.
    store(*object, key, bytesOf(std::uint32_t{valueOf<std::uint32_t>(bytes) != 0}));
    return 0;
  }
  if (selector == kAudioDevicePropertyVolumeScalar) {
    const float scalar = valueOf<float>(bytes);
    // NaN has to be refused before the clamp, because its comparisons are all false and std::clamp
    // would let it through.
    if (std::isnan(scalar)) return kAudioHardwareIllegalOperationError;
    // Out-of-range volumes are accepted and limited: 1.5 is stored as 1.0 and -0.2 as 0.0.
    store(*object, key, bytesOf(std::clamp(scalar, 0.0F, 1.0F)));
    return 0;
  }
  store(*object, key, bytes);
  return 0;
}

OSStatus Machine::getTapDescription(AudioObjectID id, std::optional<hal::TapDescription>& out) {
  out.reset();
  if (auto fault = faults_.take(FaultCall::get, id, kTapDescription)) {
    if (fault->status != 0 || fault->noValue) return fault->status;
  }
  const AudioObject* object = this->object(id);
  if (object == nullptr) return kAudioHardwareBadObjectError;
  if (object->kind != ObjectKind::tap) return kAudioHardwareUnknownPropertyError;
  out = object->tapDescription;
  return 0;
}

OSStatus Machine::setTapDescription(AudioObjectID id, const hal::TapDescription& description) {
  if (auto fault = faults_.take(FaultCall::set, id, kTapDescription)) {
    if (fault->status != 0 || fault->ignore) return fault->status;
  }
  AudioObject* tap = find(id);
  if (tap == nullptr) return kAudioHardwareBadObjectError;
  if (tap->kind != ObjectKind::tap) return kAudioHardwareUnknownPropertyError;
  if (const OSStatus status = checkTapDescription(description); status != 0) return status;
  hal::TapDescription next = description;
  next.uuid = tap->tapDescription->uuid;  // a tap keeps the identity it was made with
  // The comparison comes after the UUID is replaced, so a description differing only in its UUID
  // counts as unchanged and announces nothing.
  if (next == *tap->tapDescription) return 0;
  tap->tapDescription = next;
  changed(id, kAudioTapPropertyDescription);
  // This must follow the assignment above, so that formats are refreshed with the new description
  // in place.
  refreshTapFormats();
  return 0;
}

OSStatus Machine::createTap(const hal::TapDescription& description, AudioObjectID& out) {
  out = 0;
  // No tap exists yet, so the fault is looked up under object 0.
  if (auto fault = faults_.take(FaultCall::createTap, 0); fault && fault->status != 0) {
    return fault->status;
  }
  return addTap(description, std::nullopt, out);
}

OSStatus Machine::destroyTap(AudioObjectID tap) {
  if (auto fault = faults_.take(FaultCall::destroyTap, tap); fault && fault->status != 0) {
    return fault->status;
  }
  return destroyTapObject(tap);
}

OSStatus Machine::createAggregate(const nlohmann::json& description, AudioObjectID& out) {
  out = 0;
  if (auto fault = faults_.take(FaultCall::createAggregate, 0); fault && fault->status != 0) {
    return fault->status;
  }
  if (writer_ != nullptr && description.is_object()) {
    const auto uid = description.find(kAudioAggregateDeviceUIDKey);
    // A missing or non-string UID skips the writer's check and is left to the validation in
    // addAggregate.
    if (uid != description.end() && uid->is_string()) {
      // Asking before addAggregate means a refused UID leaves no device behind in the model.
      if (const OSStatus refused = writer_->admitAggregate(uid->get<std::string>()); refused != 0)
        return refused;
    }
  }
  return addAggregate(description, out);
}

OSStatus Machine::destroyAggregate(AudioObjectID device) {
  if (auto fault = faults_.take(FaultCall::destroyAggregate, device); fault && fault->status != 0) {
    return fault->status;
  }
  const AudioObject* object = this->object(device);
  // A missing object, or one that is not a device, is a bad object; a device that is not an
  // aggregate is a bad device.
  if (object == nullptr || object->kind != ObjectKind::device) return kAudioHardwareBadObjectError;
  if (!object->isAggregate) return kAudioHardwareBadDeviceError;
  return destroyDeviceObject(device);
}

OSStatus Machine::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address, Owner owner,
                              std::uint32_t& listenerId) {
  listenerId = 0;
  if (auto fault = faults_.take(FaultCall::addListener, object, address); fault && fault->status != 0) {
    return fault->status;
  }
  // Only the object has to exist. A listener may name a property the object does not have.
  if (this->object(object) == nullptr) return kAudioHardwareBadObjectError;
  listenerId = nextListenerID_++;
  // Scope and element are dropped from the key, so a listener added for one scope is filed with
  // those for every scope of that selector. Repeated registrations are kept, each under its own
  // ID.
  listeners_.emplace(std::pair{object, address.mSelector}, Listener{owner, listenerId});
  return 0;
}

}  // namespace audio_server
