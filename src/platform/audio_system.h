#pragma once
// The audio system: properties of audio objects, process taps and aggregate
// devices, and property listeners. Every call answers with a 32-bit status;
// 0 is success.
//
// The free functions forward to the installed AudioSystem: the compiled-in
// backend's (backendAudioSystem) unless another was installed at start-up.
// Tests install one that runs in their own process.

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hal/audio_codes.h"
#include "hal/audio_types.h"
#include "hal/tap_description.h"

namespace platform {

// The block runs on the main queue (main_queue.h) after every change of the
// property, and for notifications the audio system sends without a change.
using PropertyListenerBlock = std::function<void()>;

// A read the calling thread is about to make, without a qualifier: a
// getPropertyData with `room` bytes (data), a getPropertyDataSize (size), a
// getStringProperty (string), or a getPropertyDataSize followed, when it
// answers at least `room` bytes, by a getPropertyData with room for the
// whole `room`-byte units of that size (sizedData; room is then the unit).
struct ExpectedRead {
  enum class Kind { data, size, string, sizedData };
  Kind kind = Kind::data;
  hal::AudioObjectID object = 0;
  hal::AudioObjectPropertyAddress address{};
  std::uint32_t room = 0;
};

// One implementation per backend. The free functions below check the
// caller's arguments once, so every implementation MAY rely on:
//   - every out-pointer (ioDataSize, outDataSize, outSettable, out, outTap,
//     outDevice) being non-null; optionals arrive empty and object IDs 0;
//   - outData being non-null whenever *ioDataSize is above 0, data whenever
//     dataSize is, and qualifier whenever qualifierSize is (qualifierSize is
//     0 when there is no qualifier).
// A call that breaks these answers kAudioHardwareBadPropertySizeError ('!siz')
// without reaching the implementation.
//
// An implementation MUST:
//   - answer kAudioHardwareNotRunningError ('stop') when no audio system can
//     be reached, and never block a call without bound, nor past what is left
//     of the command's waiting budget (wait_budget.h);
//   - throw std::runtime_error, naming the problem, only when the audio
//     system may not be looked for at all (its per-user location belongs to
//     another user), or when the process has no descriptor left for its
//     first connection: no call could succeed, and the host must learn why;
//   - deliver property-listener blocks on the main queue, in the order the
//     changes happened, never on a thread of its own;
//   - report a string or tap description that is absent as status 0 with an
//     empty optional, distinct from a failing status;
//   - leave *ioDataSize at the bytes delivered, never more than the room;
//   - take calls from any thread (the main thread and the relay's set-up);
//   - answer a read after readAhead as it would have answered it alone at
//     readAhead's time (status, bytes, sizes), never a read of another
//     thread, nor any read after endReadAhead or after a call that writes.
// It may keep one connection or handle for the process; commands are stateless.
// readAhead is a hint: doing nothing fills it, a backend with a round trip
// per call asks for them all at once and answers them from what it kept.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  virtual hal::OSStatus getPropertyData(hal::AudioObjectID object,
                                        const hal::AudioObjectPropertyAddress& address,
                                        std::uint32_t qualifierSize, const void* qualifier,
                                        std::uint32_t* ioDataSize, void* outData) = 0;
  virtual hal::OSStatus getPropertyDataSize(hal::AudioObjectID object,
                                            const hal::AudioObjectPropertyAddress& address,
                                            std::uint32_t* outDataSize) = 0;
  virtual hal::OSStatus setPropertyData(hal::AudioObjectID object,
                                        const hal::AudioObjectPropertyAddress& address,
                                        std::uint32_t dataSize, const void* data) = 0;
  virtual bool hasProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address) = 0;
  virtual hal::OSStatus isPropertySettable(hal::AudioObjectID object,
                                           const hal::AudioObjectPropertyAddress& address,
                                           bool* outSettable) = 0;
  virtual hal::OSStatus getStringProperty(hal::AudioObjectID object,
                                          const hal::AudioObjectPropertyAddress& address,
                                          std::optional<std::string>* out) = 0;
  virtual hal::OSStatus getTapDescription(hal::AudioObjectID tap,
                                          std::optional<hal::TapDescription>* out) = 0;
  virtual hal::OSStatus setTapDescription(hal::AudioObjectID tap, const hal::TapDescription& description) = 0;
  virtual hal::OSStatus createProcessTap(const hal::TapDescription& description,
                                         hal::AudioObjectID* outTap) = 0;
  virtual hal::OSStatus destroyProcessTap(hal::AudioObjectID tap) = 0;
  virtual hal::OSStatus createAggregateDevice(const nlohmann::json& description,
                                              hal::AudioObjectID* outDevice) = 0;
  virtual hal::OSStatus destroyAggregateDevice(hal::AudioObjectID device) = 0;
  virtual hal::OSStatus addPropertyListener(hal::AudioObjectID object,
                                            const hal::AudioObjectPropertyAddress& address,
                                            PropertyListenerBlock block) = 0;
  virtual void readAhead(const std::vector<ExpectedRead>& reads) = 0;
  virtual void endReadAhead() = 0;
};

// The compiled-in backend's audio system; it lives until the process exits.
// Provided by the backend folder.
AudioSystem& backendAudioSystem();

// Makes every later call go to `system`, which must outlive them all. Call it
// once, on the main thread, before the first audio-system call and before
// starting any thread that may make one; the calls read it without a lock.
// Throws std::logic_error when a system is in use already.
void installAudioSystem(AudioSystem& system);

// Reads a property into outData. *ioDataSize is the room on entry and the
// number of bytes delivered on return (never more than the room).
hal::OSStatus getPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                              std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                              void* outData);

hal::OSStatus getPropertyDataSize(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                  std::uint32_t* outDataSize);

hal::OSStatus setPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                              std::uint32_t dataSize, const void* data);

bool hasProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address);

hal::OSStatus isPropertySettable(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                 bool* outSettable);

// String properties ('uid ', 'lnam', 'tuid', 'pbid'). Status 0 with no
// string is a distinct answer: *out is then empty.
hal::OSStatus getStringProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                std::optional<std::string>* out);

// A tap's description ('tdsc'). Status 0 with no description leaves *out empty.
hal::OSStatus getTapDescription(hal::AudioObjectID tap, std::optional<hal::TapDescription>* out);
hal::OSStatus setTapDescription(hal::AudioObjectID tap, const hal::TapDescription& description);

hal::OSStatus createProcessTap(const hal::TapDescription& description, hal::AudioObjectID* outTap);
hal::OSStatus destroyProcessTap(hal::AudioObjectID tap);

// description: the aggregate dictionary ("name", "uid", "private", "taps", ...).
hal::OSStatus createAggregateDevice(const nlohmann::json& description, hal::AudioObjectID* outDevice);
hal::OSStatus destroyAggregateDevice(hal::AudioObjectID device);

hal::OSStatus addPropertyListener(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                  PropertyListenerBlock block);

// Announces the reads this thread is about to make, in the order it will make
// them, so that they may cost one trip to the audio system instead of one
// each; until endReadAhead, their answers may date from this call. Only for
// reads that make one look together (a listing, a check), ended before any
// wait for changes.
void readAhead(const std::vector<ExpectedRead>& reads);
void endReadAhead();

}  // namespace platform
