// The audio system as a client of the simulated audio system's server.
#include <cstring>

#include "platform/sim/sim_audio_system.h"
#include "sim/protocol/call_codecs.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using sim::wire::Call;
using sim::wire::Request;
using sim::wire::Response;

// Returned when no response came at all; a status the server did send is passed on unchanged.
constexpr OSStatus kNotRunning = kAudioHardwareNotRunningError;

// The address defaults to zeros for calls that concern a whole object, such as creating or
// destroying one.
Request request(Call call, AudioObjectID object, const AudioObjectPropertyAddress& address = {}) {
  Request r;
  r.call = call;
  r.object = object;
  r.address = address;
  return r;
}

// An object ID answered by a create call.
OSStatus created(const std::optional<Response>& response, AudioObjectID* out) {
  // Cleared before anything can fail, so a caller that ignores the status finds 0 and not a stale
  // ID.
  if (out != nullptr) *out = 0;
  if (!response) return kNotRunning;
  if (response->status != 0) return response->status;
  const auto object = sim::wire::decodeU32(response->data);
  // Status 0 with a body that holds no ID still counts as a failure, and *out stays 0.
  if (!object) return kAudioHardwareUnspecifiedError;
  if (out != nullptr) *out = *object;
  return 0;
}

// For calls whose reply carries nothing but a status.
OSStatus statusOf(const std::optional<Response>& response) {
  return response ? response->status : kNotRunning;
}

}  // namespace

// *ioDataSize is the buffer's size on entry and the bytes written on success; on failure neither
// it nor the buffer is touched.
OSStatus SimAudioSystem::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::uint32_t qualifierSize, const void* qualifier,
                                         std::uint32_t* ioDataSize, void* outData) {
  // A null buffer is accepted only with size 0, where nothing will be copied into it.
  if (ioDataSize == nullptr || (outData == nullptr && *ioDataSize != 0)) {
    return kAudioHardwareBadPropertySizeError;
  }
  Request r = request(Call::get, object, address);
  // Tells the server how many bytes the caller can take.
  r.room = *ioDataSize;
  // The qualifier is left empty unless both pointer and size are given, so a null pointer is never
  // read.
  if (qualifier != nullptr && qualifierSize > 0) {
    r.qualifier.assign(static_cast<const char*>(qualifier), qualifierSize);
  }
  const auto response = send(std::move(r));
  if (!response) return kNotRunning;
  if (response->status != 0) return response->status;
  // The copy is bounded by the caller's buffer whatever the server sends: with room for 8 bytes, a
  // 12-byte reply delivers 8 and a 4-byte reply delivers 4.
  const auto delivered =
      static_cast<std::uint32_t>(std::min<std::size_t>(response->data.size(), *ioDataSize));
  // With nothing delivered outData may be null, and memcpy must not be given a null pointer even
  // for 0 bytes.
  if (delivered > 0) std::memcpy(outData, response->data.data(), delivered);
  *ioDataSize = delivered;
  return 0;
}

// *outDataSize is written only on success; a reply with status 0 but no readable size becomes an
// error.
OSStatus SimAudioSystem::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             std::uint32_t* outDataSize) {
  if (outDataSize == nullptr) return kAudioHardwareBadPropertySizeError;
  const auto response = send(request(Call::getSize, object, address));
  if (!response) return kNotRunning;
  if (response->status != 0) return response->status;
  const auto size = sim::wire::decodeU32(response->data);
  if (!size) return kAudioHardwareUnspecifiedError;
  *outDataSize = *size;
  return 0;
}

OSStatus SimAudioSystem::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                         std::uint32_t dataSize, const void* data) {
  // Null data with size 0 passes: it sets an empty value.
  if (data == nullptr && dataSize != 0) return kAudioHardwareBadPropertySizeError;
  Request r = request(Call::set, object, address);
  if (dataSize > 0) r.data.assign(static_cast<const char*>(data), dataSize);
  return statusOf(send(std::move(r)));
}

// There is no status to return here, so no server, an error status and an unreadable reply all
// come out as false.
bool SimAudioSystem::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  const auto response = send(request(Call::has, object, address));
  return response && response->status == 0 && sim::wire::decodeFlag(response->data).value_or(false);
}

// Unlike hasProperty this keeps failure apart from "no": *outSettable is written only when the
// server's flag was read.
OSStatus SimAudioSystem::isPropertySettable(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            bool* outSettable) {
  if (outSettable == nullptr) return kAudioHardwareBadPropertySizeError;
  const auto response = send(request(Call::settable, object, address));
  if (!response) return kNotRunning;
  if (response->status != 0) return response->status;
  const auto settable = sim::wire::decodeFlag(response->data);
  if (!settable) return kAudioHardwareUnspecifiedError;
  *outSettable = *settable;
  return 0;
}

OSStatus SimAudioSystem::getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                           std::optional<std::string>* out) {
  if (out == nullptr) return kAudioHardwareBadPropertySizeError;
  // Reset first, so every failure leaves nullopt.
  out->reset();
  const auto response = send(request(Call::getString, object, address));
  if (!response) return kNotRunning;
  // A reply with status 0 but without kHasValue returns 0 and leaves nullopt, which keeps a
  // missing string distinct from an empty one.
  if (response->status == 0 && (response->flags & sim::wire::kHasValue) != 0) *out = response->data;
  return response->status;
}

OSStatus SimAudioSystem::getTapDescription(AudioObjectID tap, std::optional<TapDescription>* out) {
  if (out == nullptr) return kAudioHardwareBadPropertySizeError;
  out->reset();
  const auto response = send(request(Call::getTapDescription, tap,
                                     {kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal, 0}));
  if (!response) return kNotRunning;
  // Status 0 without a value is a success with *out left at nullopt, as in getStringProperty.
  if (response->status != 0 || (response->flags & sim::wire::kHasValue) == 0) return response->status;
  *out = sim::wire::decodeTapDescription(response->data);
  // Here the server said there is a value, so one that does not decode is an error and not an
  // absence.
  return *out ? 0 : kAudioHardwareUnspecifiedError;
}

// The whole description is encoded and sent; nothing is merged with the tap's present one on this
// side.
OSStatus SimAudioSystem::setTapDescription(AudioObjectID tap, const TapDescription& description) {
  Request r = request(Call::setTapDescription, tap,
                      {kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal, 0});
  r.data = sim::wire::encodeTapDescription(description);
  return statusOf(send(std::move(r)));
}

OSStatus SimAudioSystem::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  // The tap has no ID yet, so the request goes to the system object; created() reads the new ID
  // from the reply.
  Request r = request(Call::createTap, kAudioObjectSystemObject);
  r.data = sim::wire::encodeTapDescription(description);
  return created(send(std::move(r)), outTap);
}

OSStatus SimAudioSystem::destroyProcessTap(AudioObjectID tap) {
  return statusOf(send(request(Call::destroyTap, tap)));
}

OSStatus SimAudioSystem::createAggregateDevice(const nlohmann::json& description, AudioObjectID* outDevice) {
  Request r = request(Call::createAggregate, kAudioObjectSystemObject);
  // The description travels as JSON, and its content is not checked here.
  r.data = sim::wire::encodeJson(description);
  return created(send(std::move(r)), outDevice);
}

OSStatus SimAudioSystem::destroyAggregateDevice(AudioObjectID device) {
  return statusOf(send(request(Call::destroyAggregate, device)));
}

OSStatus SimAudioSystem::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                             PropertyListenerBlock block) {
  // Does not go through send(): the connection must keep the block under the listener ID found in
  // the reply, to run it when a notification names that ID.
  return statusOf(connection_.addListener(request(Call::addListener, object, address), std::move(block)));
}

// SimConnection::call holds its mutex for the whole exchange, so requests from several threads go
// out one after another, and each may wait for a server to start.
std::optional<Response> SimAudioSystem::send(Request r) { return connection_.call(std::move(r)); }

AudioSystem& backendAudioSystem() {
  // A function-local static is initialized once even when several threads make the first call
  // together.
  static auto* system = new SimAudioSystem(SimConnection::shared());  // lives until exit
  return *system;
}

}  // namespace platform
