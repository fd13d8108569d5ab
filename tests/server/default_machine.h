/*
 * Loads the default profile into a fresh machine before each test body runs, so a test starts from
 * known devices and reads them with typed helpers. A test usually turns a UID into an object ID,
 * then passes that ID to the property reads or to a listener registration. The helpers share the
 * one machine, and a failed read or registration is recorded as a test failure without ending the
 * test.
 */
#pragma once
// A model loaded with the default machine, and typed reads of it.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "server/model/machine.h"
#include "server/engines/sim/profile.h"

namespace simtest {
using namespace hal;  // NOLINT(google-build-using-namespace)

inline constexpr auto kGlobal = kAudioObjectPropertyScopeGlobal;
inline constexpr auto kOutput = kAudioObjectPropertyScopeOutput;
inline constexpr auto kInput = kAudioObjectPropertyScopeInput;

class DefaultMachine : public ::testing::Test {
 protected:
  DefaultMachine() { audio_server::loadProfile(machine, audio_server::defaultProfile()); }

  AudioObjectID device(const std::string& uid) const { return machine.devicesWithUID(uid).at(0); }

  template <class T>
  T read(AudioObjectID object, std::uint32_t selector, std::uint32_t scope = kGlobal,
         std::uint32_t element = 0) {
    std::string out;
    EXPECT_EQ(machine.get(object, {selector, scope, element}, {}, sizeof(T), out), 0);
    return audio_server::valueOf<T>(out);
  }

  // Asks for the size first, then reads exactly that many bytes. The list is an 8-byte head,
  // holding a 32-bit count, then 16 bytes per buffer: two buffers make 8 + 16 * 2 = 40.
  std::uint32_t channels(AudioObjectID object, std::uint32_t scope) {
    std::uint32_t size = 0;
    EXPECT_EQ(machine.getSize(object, {kAudioDevicePropertyStreamConfiguration, scope, 0}, size), 0);
    std::string out;
    EXPECT_EQ(machine.get(object, {kAudioDevicePropertyStreamConfiguration, scope, 0}, {}, size, out), 0);
    EXPECT_EQ(out.size(), size);
    const auto count = audio_server::valueOf<std::uint32_t>(out);
    EXPECT_EQ(size, 8 + 16 * count);
    std::uint32_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      AudioBuffer buffer;
      std::memcpy(&buffer, out.data() + 8 + 16 * i, sizeof buffer);
      total += buffer.mNumberChannels;
    }
    return total;
  }

  // A listener of owner 1; its ID.
  std::uint32_t listen(AudioObjectID object, std::uint32_t selector, audio_server::Owner owner = 1) {
    std::uint32_t id = 0;
    EXPECT_EQ(machine.addListener(object, {selector, kGlobal, 0}, owner, id), 0);
    return id;
  }

  // The listener IDs called since the last look, in order.
  std::vector<std::uint32_t> fired() {
    std::vector<std::uint32_t> ids;
    for (const auto& notice : machine.takeNotices()) ids.push_back(notice.listenerId);
    return ids;
  }

  audio_server::Machine machine;
};

}  // namespace simtest
