#pragma once
// The reads a listing or a check is about to make through the primitives of
// properties.h and optional_read.h, announced together so that the audio
// system may answer them in one trip (platform::readAhead). Their answers may
// date from ask(): only for reads made right after it, never kept across a
// wait for changes.

#include <cstdint>
#include <vector>

#include "app/vocabulary.h"
#include "platform/audio_system.h"

namespace tavrin {

class ReadAhead {
 public:
  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // What was read ahead and not made is forgotten.
  ~ReadAhead();

  // readScalar / getScalar of a T.
  template <class T>
  void scalar(AudioObjectID object, const AudioObjectPropertyAddress& address) {
    reads_.push_back(
        {platform::ExpectedRead::Kind::data, object, address, static_cast<std::uint32_t>(sizeof(T))});
  }
  // readString / getString.
  void string(AudioObjectID object, std::uint32_t selector);
  void objectList(AudioObjectID object, std::uint32_t selector);
  void channelCount(AudioObjectID object, std::uint32_t scope);
  void defaultDevice(std::uint32_t selector);

  // Asks for the reads announced since the last ask; earlier answers not used are forgotten.
  void ask();

 private:
  std::vector<platform::ExpectedRead> reads_;
  bool asked_ = false;
};

}  // namespace tavrin
