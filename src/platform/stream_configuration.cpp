/*
 * Adds up a device's channels in one scope from a variable-length list, asking for its size first
 * and its data second. The read and its read-ahead description share one address helper, so both
 * name the same property.
 */
#include "platform/stream_configuration.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "hal/audio_codes.h"
#include "platform/audio_system.h"

namespace platform {

namespace {

hal::AudioObjectPropertyAddress configuration(std::uint32_t scope) {
  return {hal::kAudioDevicePropertyStreamConfiguration, scope, hal::kAudioObjectPropertyElementMain};
}

}  // namespace

ExpectedRead streamConfigurationRead(hal::AudioObjectID device, std::uint32_t scope) {
  return {ExpectedRead::Kind::sizedData, device, configuration(scope), 1};
}

std::int64_t streamChannelCount(hal::AudioObjectID device, std::uint32_t scope) {
  const auto address = configuration(scope);
  std::uint32_t size = 0;
  if (getPropertyDataSize(device, address, &size) != 0 || size == 0) return 0;

  // Storage aligned for the AudioBuffer records the list holds.
  const std::size_t words = (size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  // With a 16-byte max_align_t, a size of 40 gives (40 + 15) / 16 = 3 words, so 48 bytes hold the
  // 40 asked for.
  auto storage = std::make_unique<std::max_align_t[]>(words);
  std::uint32_t delivered = size;
  if (getPropertyData(device, address, 0, nullptr, &delivered, storage.get()) != 0) return 0;

  constexpr std::size_t header = offsetof(hal::AudioBufferList, mBuffers);
  if (delivered < header) return 0;
  const auto* list = reinterpret_cast<const hal::AudioBufferList*>(storage.get());
  const std::size_t present = (delivered - header) / sizeof(hal::AudioBuffer);
  // The smaller count wins: with an 8-byte header and 16-byte records, 40 delivered bytes hold 2
  // records, so a header claiming 3 still sums 2.
  const std::size_t count = std::min<std::size_t>(list->mNumberBuffers, present);
  const auto* buffers =
      reinterpret_cast<const hal::AudioBuffer*>(reinterpret_cast<const unsigned char*>(storage.get()) + header);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += buffers[i].mNumberChannels;
  return total;
}

}  // namespace platform
