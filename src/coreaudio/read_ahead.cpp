/*
 * Collects descriptions of coming property reads and passes them to the platform in one batch.
 * Each must name the same object, address and size as the later read.
 */
#include "coreaudio/read_ahead.h"

#include "app/constants.h"
#include "coreaudio/properties.h"
#include "platform/stream_configuration.h"

namespace tavrin {

ReadAhead::~ReadAhead() {
  if (asked_) platform::endReadAhead();
}

void ReadAhead::string(AudioObjectID object, std::uint32_t selector) {
  reads_.push_back({platform::ExpectedRead::Kind::string, object, addr(selector), 0});
}

void ReadAhead::objectList(AudioObjectID object, std::uint32_t selector) {
  // The size here is that of one entry, as the list's length is not yet known.
  reads_.push_back({platform::ExpectedRead::Kind::sizedData, object, addr(selector),
                    static_cast<std::uint32_t>(sizeof(AudioObjectID))});
}

void ReadAhead::channelCount(AudioObjectID object, std::uint32_t scope) {
  reads_.push_back(platform::streamConfigurationRead(object, scope));
}

void ReadAhead::defaultDevice(std::uint32_t selector) { scalar<AudioObjectID>(systemObject, addr(selector)); }

void ReadAhead::ask() {
  // Set before the call, so the destructor ends the read-ahead even if readAhead throws.
  asked_ = true;
  platform::readAhead(reads_);
  reads_.clear();
}

}  // namespace tavrin
