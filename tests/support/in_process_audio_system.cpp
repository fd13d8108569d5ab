/*
 * Answers audio-system calls straight from a simulated machine held in this process. Each call
 * takes the mutex, is noted by record(), goes to the machine and ends in deliver(), which posts
 * the listener blocks of any change to the main queue. Control verbs take the same lock and
 * deliver in the same way, but are not noted as calls. reset() swaps the machine and raises a
 * generation number, which keeps blocks posted for the earlier machine from running.
 */
#include "support/in_process_audio_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/main_queue.h"
#include "server/model/ctl_verbs.h"
#include "server/engines/sim/profile.h"
#include "server/protocol/call_codecs.h"

namespace testsupport {

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

// The one listener owner: this process.
constexpr audio_server::Owner kOwner = 1;

}  // namespace

// The counter must exist before reset() runs, since reset() raises it, here from 0 to 1.
InProcessAudioSystem::InProcessAudioSystem() : generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  reset();
}

void InProcessAudioSystem::reset(const Json& profile) {
  // Built and loaded before the lock is taken, so a profile that fails to load throws with the
  // current machine, listeners and call list untouched.
  auto machine = std::make_unique<audio_server::Machine>();
  audio_server::loadProfile(*machine, profile.is_null() ? audio_server::defaultProfile() : profile);
  std::lock_guard<std::mutex> hold(mutex_);
  machine_ = std::move(machine);
  staged_ = nullptr;
  // Takes and drops any notices that loading the profile left, so the first deliver() does not
  // have to deal with them.
  machine_->takeNotices();
  blocks_.clear();
  calls_.clear();
  generation_->fetch_add(1);
}

// Neither noted in calls_ nor stopped by a staged error. "ping" is answered here with this
// process's PID. A failing verb both marks the test as failed and throws, so set-up code does not
// carry on with a machine it failed to prepare.
Json InProcessAudioSystem::runVerb(const Json& request) const {
  std::lock_guard<std::mutex> hold(mutex_);
  Json answer;
  try {
    answer =
        request.value("verb", "") == "ping" ? Json{{"pid", ::getpid()}} : audio_server::runCtlVerb(*machine_, request);
  } catch (const std::exception& error) {
    ADD_FAILURE() << "ctl " << request.dump() << " failed: " << error.what();
    throw std::runtime_error("ctl " + request.dump() + " failed");
  }
  deliver();
  return answer;
}

// Holds one error at a time: staging a second before any call replaces the first, and a null
// pointer clears it.
void InProcessAudioSystem::throwFromNextCall(std::exception_ptr error) {
  std::lock_guard<std::mutex> hold(mutex_);
  staged_ = std::move(error);
}

// Returns a copy made under the lock, so a test can walk it while other threads go on calling.
std::vector<AudioCall> InProcessAudioSystem::calls() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

void InProcessAudioSystem::clearCalls() {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.clear();
}

// Noted before the staged error is raised, so the call that throws still appears in calls(). The
// throw leaves the calling method before it reaches the machine, which therefore stays unchanged.
void InProcessAudioSystem::record(const char* call, AudioObjectID object, std::uint32_t selector) {
  calls_.push_back(AudioCall{call, object, selector});
  raiseStaged();
}

void InProcessAudioSystem::raiseStaged() {
  if (staged_ == nullptr) return;
  std::exception_ptr error = std::move(staged_);
  // Cleared before the throw, so just one call fails and the next is answered normally.
  staged_ = nullptr;
  std::rethrow_exception(error);
}

// Blocks are posted, not run here, because the caller holds mutex_, which is not recursive: a
// block calling back into this object would deadlock. Each posted task has its own copy of the
// block, so clearing blocks_ does not disturb it, and shares ownership of the counter. A block
// posted at generation 1 that comes to run after a reset finds 2 and does nothing.
void InProcessAudioSystem::deliver() const {
  const std::uint64_t generation = generation_->load();
  for (const audio_server::Notice& notice : machine_->takeNotices()) {
    const auto found = blocks_.find(notice.listenerId);
    if (notice.owner != kOwner || found == blocks_.end()) continue;
    platform::MainQueue::main().async([current = generation_, generation, block = found->second] {
      if (current->load() == generation) block();
    });
  }
}

// *ioDataSize is the room in outData on entry and the bytes copied on return. If the machine
// answers 8 bytes with status 0 and there is room for 4, then 4 are copied and 4 is reported. On
// an error status neither is written.
OSStatus InProcessAudioSystem::getPropertyData(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               std::uint32_t qualifierSize, const void* qualifier,
                                               std::uint32_t* ioDataSize, void* outData) {
  const std::string_view qualifierBytes(static_cast<const char*>(qualifier), qualifierSize);
  std::lock_guard<std::mutex> hold(mutex_);
  record("get", object, address.mSelector);
  std::string out;
  const OSStatus status = machine_->get(object, address, qualifierBytes, *ioDataSize, out);
  deliver();
  if (status != 0) return status;
  const auto delivered = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), *ioDataSize));
  // With nothing to copy, outData is not touched and may be null.
  if (delivered > 0) std::memcpy(outData, out.data(), delivered);
  *ioDataSize = delivered;
  return 0;
}

OSStatus InProcessAudioSystem::getPropertyDataSize(AudioObjectID object,
                                                   const AudioObjectPropertyAddress& address,
                                                   std::uint32_t* outDataSize) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("get_size", object, address.mSelector);
  std::uint32_t size = 0;
  // Filled into a local first, so a failing status leaves the caller's value as it was. The other
  // methods with an out parameter keep the same rule.
  const OSStatus status = machine_->getSize(object, address, size);
  deliver();
  if (status == 0) *outDataSize = size;
  return status;
}

OSStatus InProcessAudioSystem::setPropertyData(AudioObjectID object,
                                               const AudioObjectPropertyAddress& address,
                                               std::uint32_t dataSize, const void* data) {
  // Only a view of the caller's buffer, which must stay valid until the call returns.
  const std::string_view bytes(static_cast<const char*>(data), dataSize);
  std::lock_guard<std::mutex> hold(mutex_);
  record("set", object, address.mSelector);
  const OSStatus status = machine_->set(object, address, bytes);
  deliver();
  return status;
}

bool InProcessAudioSystem::hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("has", object, address.mSelector);
  const bool has = machine_->has(object, address);
  // Reads deliver as well as writes, so notices waiting in the machine are posted by whichever
  // call comes next.
  deliver();
  return has;
}

OSStatus InProcessAudioSystem::isPropertySettable(AudioObjectID object,
                                                  const AudioObjectPropertyAddress& address,
                                                  bool* outSettable) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("settable", object, address.mSelector);
  bool settable = false;
  const OSStatus status = machine_->isSettable(object, address, settable);
  deliver();
  if (status == 0) *outSettable = settable;
  return status;
}

OSStatus InProcessAudioSystem::getStringProperty(AudioObjectID object,
                                                 const AudioObjectPropertyAddress& address,
                                                 std::optional<std::string>* out) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("get_string", object, address.mSelector);
  std::optional<std::string> text;
  const OSStatus status = machine_->getString(object, address, text);
  deliver();
  if (status == 0) *out = std::move(text);
  return status;
}

OSStatus InProcessAudioSystem::getTapDescription(AudioObjectID tap, std::optional<TapDescription>* out) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("get", tap, kAudioTapPropertyDescription);
  std::optional<TapDescription> description;
  const OSStatus status = machine_->getTapDescription(tap, description);
  deliver();
  if (status == 0) *out = std::move(description);
  return status;
}

OSStatus InProcessAudioSystem::setTapDescription(AudioObjectID tap, const TapDescription& description) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("set", tap, kAudioTapPropertyDescription);
  const OSStatus status = machine_->setTapDescription(tap, description);
  deliver();
  return status;
}

OSStatus InProcessAudioSystem::createProcessTap(const TapDescription& description, AudioObjectID* outTap) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Noted against the system object, as the tap has no ID until the machine makes it.
  // createAggregateDevice does the same.
  record("create_tap", kAudioObjectSystemObject, 0);
  AudioObjectID tap = 0;
  const OSStatus status = machine_->createTap(description, tap);
  deliver();
  if (status == 0) *outTap = tap;
  return status;
}

OSStatus InProcessAudioSystem::destroyProcessTap(AudioObjectID tap) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Noted before the machine decides, so calls() also lists a destroy that it refuses.
  record("destroy_tap", tap, 0);
  const OSStatus status = machine_->destroyTap(tap);
  deliver();
  return status;
}

OSStatus InProcessAudioSystem::createAggregateDevice(const nlohmann::json& description,
                                                     AudioObjectID* outDevice) {
  // As on the wire: text that is not UTF-8 arrives replaced.
  const Json sent = *audio_server::wire::decodeJson(audio_server::wire::encodeJson(description));
  std::lock_guard<std::mutex> hold(mutex_);
  record("create_aggregate", kAudioObjectSystemObject, 0);
  AudioObjectID device = 0;
  const OSStatus status = machine_->createAggregate(sent, device);
  deliver();
  if (status == 0) *outDevice = device;
  return status;
}

OSStatus InProcessAudioSystem::destroyAggregateDevice(AudioObjectID device) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("destroy_aggregate", device, 0);
  const OSStatus status = machine_->destroyAggregate(device);
  deliver();
  return status;
}

// The machine gives the listener an ID, and the block is kept under it for deliver() to find. That
// happens before deliver() runs, under the same lock, so no change can fall between registering
// and storing. A refused listener's block is not kept. Entries stay until reset(), which clears
// them all.
OSStatus InProcessAudioSystem::addPropertyListener(AudioObjectID object,
                                                   const AudioObjectPropertyAddress& address,
                                                   platform::PropertyListenerBlock block) {
  std::lock_guard<std::mutex> hold(mutex_);
  record("add_listener", object, address.mSelector);
  std::uint32_t id = 0;
  const OSStatus status = machine_->addListener(object, address, kOwner, id);
  if (status == 0) blocks_[id] = std::move(block);
  deliver();
  return status;
}

}  // namespace testsupport
