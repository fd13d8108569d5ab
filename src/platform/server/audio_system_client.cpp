// The audio system as a client of the simulated audio system's server.
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/server/server_audio_system.h"
#include "server/protocol/call_codecs.h"

namespace platform {

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using audio_server::wire::Call;
using audio_server::wire::Request;
using audio_server::wire::Response;

constexpr OSStatus kNotRunning = kAudioHardwareNotRunningError;

// Calls that concern an object rather than one of its properties leave the address
// value-initialized.
Request request(Call call, AudioObjectID object, const AudioObjectPropertyAddress& address = {}) {
  Request r;
  r.call = call;
  r.object = object;
  r.address = address;
  return r;
}

// An object ID answered by a create call.
OSStatus created(const std::optional<Response>& response, AudioObjectID* out) {
  // Three outcomes are kept apart: no response means not running, a non-zero status is passed on
  // as it came, and a success whose ID does not decode becomes an unspecified error. The caller's
  // ID is written only on full success.
  if (!response) return kNotRunning;
  if (response->status != 0) return response->status;
  const auto object = audio_server::wire::decodeU32(response->data);
  if (!object) return kAudioHardwareUnspecifiedError;
  *out = *object;
  return 0;
}

// For calls whose answer is nothing but a status.
OSStatus statusOf(const std::optional<Response>& response) {
  return response ? response->status : kNotRunning;
}

}  // namespace

OSStatus ServerAudioSystem::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::uint32_t qualifierSize, const void* qualifier,
                                            std::uint32_t* ioDataSize, void* outData) {
  Request r = request(Call::get, object, address);
  // The request carries the capacity of the caller's buffer. keepAnswers fills in the same field
  // when it stores a data answer, so a read made ahead describes itself as this one does.
  r.room = *ioDataSize;
  if (qualifierSize > 0) r.qualifier.assign(static_cast<const char*>(qualifier), qualifierSize);
  const auto response = send(std::move(r));
  if (!response) return kNotRunning;
  if (response->status != 0) return response->status;
  // With room for 8 bytes, an answer of 12 is cut to 8 and an answer of 4 stays 4; ioDataSize then
  // reports the bytes copied. The early returns above leave it at the caller's value.
  const auto delivered =
      static_cast<std::uint32_t>(std::min<std::size_t>(response->data.size(), *ioDataSize));
  // memcpy may not be given a null pointer even for zero bytes, so an empty answer skips it.
  if (delivered > 0) std::memcpy(outData, response->data.data(), delivered);
  *ioDataSize = delivered;
  return 0;
}

OSStatus ServerAudioSystem::getPropertyDataSize(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                std::uint32_t* outDataSize) {
  const auto response = send(request(Call::getSize, object, address));
  if (!response) return kNotRunning;
  if (response->status != 0) return response->status;
  const auto size = audio_server::wire::decodeU32(response->data);
  if (!size) return kAudioHardwareUnspecifiedError;
  *outDataSize = *size;
  return 0;
}

OSStatus ServerAudioSystem::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                            std::uint32_t dataSize, const void* data) {
  Request r = request(Call::set, object, address);
  if (dataSize > 0) r.data.assign(static_cast<const char*>(data), dataSize);
  return statusOf(send(std::move(r)));
}

// A missing response, an error status and an undecodable flag all come back as false, so false
// does not prove that the property is absent.
bool ServerAudioSystem::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  const auto response = send(request(Call::has, object, address));
  return response && response->status == 0 && audio_server::wire::decodeFlag(response->data).value_or(false);
}

OSStatus ServerAudioSystem::isPropertySettable(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address, bool* outSettable) {
  const auto response = send(request(Call::settable, object, address));
  if (!response) return kNotRunning;
  if (response->status != 0) return response->status;
  const auto settable = audio_server::wire::decodeFlag(response->data);
  if (!settable) return kAudioHardwareUnspecifiedError;
  *outSettable = *settable;
  return 0;
}

OSStatus ServerAudioSystem::getStringProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                              std::optional<std::string>* out) {
  const auto response = send(request(Call::getString, object, address));
  if (!response) return kNotRunning;
  // Success without the flag leaves out untouched. A caller that passes in an empty optional can
  // thus tell a string that has no value from one that is merely empty.
  if (response->status == 0 && (response->flags & audio_server::wire::kHasValue) != 0) *out = response->data;
  return response->status;
}

OSStatus ServerAudioSystem::getTapDescription(AudioObjectID tap, std::optional<TapDescription>* out) {
  const auto response = send(request(Call::getTapDescription, tap,
                                     {kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal, 0}));
  if (!response) return kNotRunning;
  // Status 0 without a value also returns here, so success alone does not mean that out was
  // filled.
  if (response->status != 0 || (response->flags & audio_server::wire::kHasValue) == 0)
    return response->status;
  *out = audio_server::wire::decodeTapDescription(response->data);
  // A value that was announced but does not decode leaves out empty and is reported as an error.
  return *out ? 0 : kAudioHardwareUnspecifiedError;
}

OSStatus ServerAudioSystem::setTapDescription(AudioObjectID tap, const TapDescription& description) {
  Request r = request(Call::setTapDescription, tap,
                      {kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal, 0});
  r.data = audio_server::wire::encodeTapDescription(description);
  return statusOf(send(std::move(r)));
}

OSStatus ServerAudioSystem::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  // The tap has no ID yet, so the request is addressed to the system object.
  Request r = request(Call::createTap, kAudioObjectSystemObject);
  r.data = audio_server::wire::encodeTapDescription(description);
  return created(send(std::move(r)), outTap);
}

OSStatus ServerAudioSystem::destroyProcessTap(AudioObjectID tap) {
  return statusOf(send(request(Call::destroyTap, tap)));
}

OSStatus ServerAudioSystem::createAggregateDevice(const nlohmann::json& description,
                                                  AudioObjectID* outDevice) {
  Request r = request(Call::createAggregate, kAudioObjectSystemObject);
  r.data = audio_server::wire::encodeJson(description);
  return created(send(std::move(r)), outDevice);
}

OSStatus ServerAudioSystem::destroyAggregateDevice(AudioObjectID device) {
  return statusOf(send(request(Call::destroyAggregate, device)));
}

OSStatus ServerAudioSystem::addPropertyListener(AudioObjectID object,
                                                const AudioObjectPropertyAddress& address,
                                                PropertyListenerBlock block) {
  // Goes straight to the connection, past the kept answers, because the block has to be handed
  // over along with the request.
  return statusOf(connection_.addListener(request(Call::addListener, object, address), std::move(block)));
}

namespace {

audio_server::wire::PropertyRead wireRead(const ExpectedRead& read) {
  using audio_server::wire::ReadKind;
  ReadKind kind = ReadKind::get;
  switch (read.kind) {
    case ExpectedRead::Kind::data:
      kind = ReadKind::get;
      break;
    case ExpectedRead::Kind::size:
      kind = ReadKind::getSize;
      break;
    case ExpectedRead::Kind::string:
      kind = ReadKind::getString;
      break;
    case ExpectedRead::Kind::sizedData:
      kind = ReadKind::sizedGet;
      break;
  }
  // A unit of 0 would make every size a whole number of units.
  const bool sized = kind == ReadKind::sizedGet;
  return {kind, read.object, read.address, sized ? std::max<std::uint32_t>(read.room, 1) : read.room};
}

}  // namespace

// Fetches many properties in few round trips and stores the answers in kept_, where send looks
// before it asks the server. It reports no failure: it just stops, and reads without a kept answer
// take the ordinary route.
void ServerAudioSystem::readAhead(const std::vector<ExpectedRead>& reads) {
  kept_.start();
  std::vector<audio_server::wire::PropertyRead> left;
  left.reserve(reads.size());
  for (const auto& read : reads) left.push_back(wireRead(read));
  std::size_t next = 0;
  while (next < left.size()) {
    // The last trip is shorter when fewer reads than the limit remain.
    const std::size_t count = std::min(kReadsPerTrip, left.size() - next);
    const std::vector<audio_server::wire::PropertyRead> trip(
        left.begin() + static_cast<std::ptrdiff_t>(next),
        left.begin() + static_cast<std::ptrdiff_t>(next + count));
    Request r = request(Call::readMany, kAudioObjectSystemObject);
    r.data = audio_server::wire::encodeReads(trip);
    // An older server, or one whose answer would not fit a frame: the reads
    // not kept are made one by one.
    const auto response = connection_.call(std::move(r));
    if (!response || response->status != 0) return;
    const std::size_t answered = keepAnswers(trip, *response);
    // Without progress next would stay put and the same trip would be sent forever.
    if (answered == 0) return;
    // Advances by what was answered, not by what was sent: if 10 reads go out and 6 are answered,
    // the next trip begins with the seventh.
    next += answered;
  }
}

// Pairs the answers with the reads that asked for them and stores each under the request a single
// call would make. Returns how many reads were covered; 0 tells readAhead to stop.
std::size_t ServerAudioSystem::keepAnswers(const std::vector<audio_server::wire::PropertyRead>& reads,
                                           const Response& response) {
  using audio_server::wire::ReadKind;
  auto decoded = audio_server::wire::decodeAnswers(response.data);
  // The count comes from the server and bounds the index into reads below, so it may not exceed
  // the trip's length.
  if (!decoded || decoded->readsAnswered > reads.size()) return 0;
  auto& answers = decoded->answers;
  std::size_t at = 0;
  // Stores the next answer and moves on, or returns false when the answers have run out.
  const auto keep = [&](Call call, const audio_server::wire::PropertyRead& read, std::uint32_t room) {
    if (at >= answers.size()) return false;
    Request single = request(call, read.object, read.address);
    single.room = room;
    kept_.keep(single, answers[at]);
    ++at;
    return true;
  };
  // Reads and answers advance separately, since a sizedGet may use two answers. A getSize, a
  // sizedGet with data and a get use answer 0, answers 1 and 2, and answer 3.
  for (std::size_t i = 0; i < decoded->readsAnswered; ++i) {
    const auto& read = reads[i];
    bool whole = true;
    switch (read.kind) {
      case ReadKind::get:
        whole = keep(Call::get, read, read.room);
        break;
      case ReadKind::getSize:
        // Size and string calls set no room of their own, so their answers are stored with 0.
        whole = keep(Call::getSize, read, 0);
        break;
      case ReadKind::getString:
        whole = keep(Call::getString, read, 0);
        break;
      case ReadKind::sizedGet: {
        if (at >= answers.size()) return 0;
        // Worked out before keep moves past the size answer. The room for the data that follows
        // depends on that size and on the unit in read.room.
        const std::uint32_t room = audio_server::wire::roomAfterSize(answers[at], read.room);
        // A room of 0 means that no data answer follows, so only the size is stored and the next
        // answer belongs to the next read.
        whole = keep(Call::getSize, read, 0) && (room == 0 || keep(Call::get, read, room));
        break;
      }
    }
    // A short answer: what was kept is true, the rest is read one by one.
    if (!whole) return 0;
  }
  return decoded->readsAnswered;
}

// Ends what readAhead began. A kept answer is as old as the trip that fetched it, so the caller
// decides here how long such answers may serve.
void ServerAudioSystem::endReadAhead() { kept_.drop(); }

// The property, tap and aggregate calls above pass through here, writes included, but keepAnswers
// stores only data, size and string reads. The batch request itself bypasses this and uses the
// connection directly.
std::optional<Response> ServerAudioSystem::send(Request r) {
  if (auto kept = kept_.take(r)) return kept;
  return connection_.call(std::move(r));
}

AudioSystem& backendAudioSystem() {
  // The static is a pointer, so no destructor runs at exit and code running that late can still
  // use the object. The first call constructs it, and C++ makes that initialization happen once
  // even with several threads.
  static auto* system = new ServerAudioSystem(ServerConnection::shared());  // lives until exit
  return *system;
}

}  // namespace platform
