/*
 * Provides compile-time codes for addressing audio object properties, and structures that match
 * the bytes those properties carry. Selectors and scopes are packed from four characters as
 * unsigned values, and status codes likewise as signed ones. A selector, a scope and an element
 * together form a property address. The size assertions stop the build if a structure no longer
 * has the expected layout.
 */
#pragma once
// Selectors, scopes and status codes of the audio system, named as the
// original platform names them.

#include "hal/audio_types.h"

namespace hal {

// Stands for no object, so an ID must be checked against it before use.
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
// Element 0 addresses the object as a whole rather than a single channel.
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

// Scopes
inline constexpr std::uint32_t kAudioObjectPropertyScopeGlobal = fourcc("glob");
// A device has an input side and an output side, so one selector can give a different answer in
// each scope.
inline constexpr std::uint32_t kAudioObjectPropertyScopeInput = fourcc("inpt");
inline constexpr std::uint32_t kAudioObjectPropertyScopeOutput = fourcc("outp");

// System object
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultOutputDevice = fourcc("dOut");
// The trailing space belongs to the code. fourcc takes exactly four characters, and "dIn" would
// not compile.
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultInputDevice = fourcc("dIn ");
// Codes ending in # stand for arrays, so the size of the value depends on how many entries there
// are.
inline constexpr std::uint32_t kAudioHardwarePropertyDevices = fourcc("dev#");
inline constexpr std::uint32_t kAudioHardwarePropertyProcessObjectList = fourcc("prs#");
inline constexpr std::uint32_t kAudioHardwarePropertyTapList = fourcc("tps#");
inline constexpr std::uint32_t kAudioHardwarePropertyTranslatePIDToProcessObject = fourcc("id2p");

// Devices
inline constexpr std::uint32_t kAudioDevicePropertyDeviceUID = fourcc("uid ");
inline constexpr std::uint32_t kAudioObjectPropertyName = fourcc("lnam");
inline constexpr std::uint32_t kAudioDevicePropertyNominalSampleRate = fourcc("nsrt");
inline constexpr std::uint32_t kAudioDevicePropertyAvailableNominalSampleRates = fourcc("nsr#");
inline constexpr std::uint32_t kAudioDevicePropertyStreamConfiguration = fourcc("slay");
inline constexpr std::uint32_t kAudioDevicePropertyMute = fourcc("mute");
inline constexpr std::uint32_t kAudioDevicePropertyVolumeScalar = fourcc("volm");
inline constexpr std::uint32_t kAudioDevicePropertyDeviceIsAlive = fourcc("livn");
// Despite its letters, this code asks whether the device is running in some process, not whether
// it has disappeared.
inline constexpr std::uint32_t kAudioDevicePropertyDeviceIsRunningSomewhere = fourcc("gone");
inline constexpr std::uint32_t kAudioDevicePropertyTransportType = fourcc("tran");
// A value that the transport type property can return, not a selector.
inline constexpr std::uint32_t kAudioDeviceTransportTypeAggregate = fourcc("grup");

// Process objects
inline constexpr std::uint32_t kAudioProcessPropertyPID = fourcc("ppid");
inline constexpr std::uint32_t kAudioProcessPropertyBundleID = fourcc("pbid");
inline constexpr std::uint32_t kAudioProcessPropertyIsRunning = fourcc("pir?");
inline constexpr std::uint32_t kAudioProcessPropertyIsRunningOutput = fourcc("piro");

// Taps
inline constexpr std::uint32_t kAudioTapPropertyUID = fourcc("tuid");
// Used for both reading and writing: a tap is changed by setting a whole description, not one
// field.
inline constexpr std::uint32_t kAudioTapPropertyDescription = fourcc("tdsc");
inline constexpr std::uint32_t kAudioTapPropertyFormat = fourcc("tfmt");

// Status codes
inline constexpr OSStatus kAudioHardwareNoError = 0;
// The characters are packed as in selectors, then cast to a signed value: 'stop' is 1937010544.
// ASCII characters keep the top bit clear, so these codes come out positive.
inline constexpr OSStatus kAudioHardwareNotRunningError = fourccStatus("stop");
inline constexpr OSStatus kAudioHardwareUnspecifiedError = fourccStatus("what");
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = fourccStatus("who?");
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = fourccStatus("!siz");
inline constexpr OSStatus kAudioHardwareIllegalOperationError = fourccStatus("nope");
inline constexpr OSStatus kAudioHardwareBadObjectError = fourccStatus("!obj");
inline constexpr OSStatus kAudioHardwareBadDeviceError = fourccStatus("!dev");
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = fourccStatus("unop");
inline constexpr OSStatus kAudioFormatUnsupportedDataFormatError = fourccStatus("fmt?");
inline constexpr OSStatus kAudioDevicePermissionsError = fourccStatus("!hog");

// Aggregate description keys
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
// Has the same text as the aggregate's own uid key but sits one level down, in each entry of the
// taps list.
inline constexpr const char* kAudioSubTapUIDKey = "uid";
inline constexpr const char* kAudioSubTapDriftCompensationKey = "drift";

// Stream formats as the platform lays them out (40 bytes).
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  std::uint32_t mFormatID = 0;
  std::uint32_t mFormatFlags = 0;
  std::uint32_t mBytesPerPacket = 0;
  std::uint32_t mFramesPerPacket = 0;
  // For interleaved PCM this is channels times bytes per sample: two channels of 32-bit float give
  // 8.
  std::uint32_t mBytesPerFrame = 0;
  std::uint32_t mChannelsPerFrame = 0;
  std::uint32_t mBitsPerChannel = 0;
  std::uint32_t mReserved = 0;
};
// One 8-byte double and eight 4-byte fields make 40 with no padding.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// The available nominal rates ('nsr#') are an array of these; a single rate
// is a range from it to itself.
struct AudioValueRange {
  double mMinimum = 0;
  double mMaximum = 0;
};
// Two doubles of 8 bytes each, so a 48-byte value holds three ranges.
static_assert(sizeof(AudioValueRange) == 16);

inline constexpr std::uint32_t kAudioFormatLinearPCM = fourcc("lpcm");
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1U << 0;
// A separate bit from the float flag, so packed float carries 1 | 8 = 9.
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1U << 3;

// A stream configuration ('slay') is an AudioBufferList: a 32-bit buffer
// count, padding to 8, then that many AudioBuffer records.
struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};
struct AudioBufferList {
  std::uint32_t mNumberBuffers = 0;
  // Declared with one element but followed in memory by as many as mNumberBuffers says. The full
  // size is 8 + 16 * count: 8 bytes for none and 40 for two, so sizeof fits a single buffer.
  AudioBuffer mBuffers[1];
};
// Two 4-byte fields and an 8-byte pointer, so this holds only where pointers are 64 bits wide.
static_assert(sizeof(AudioBuffer) == 16);
static_assert(sizeof(AudioBufferList) == 24);

}  // namespace hal
