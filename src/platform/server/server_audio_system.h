#pragma once
#ifndef TAVRIN_SERVER_BACKEND_INTERNALS
#error "a header of the server backend, private to src/platform/server/ and its tests"
#endif
// The audio system as a client of the simulated audio system's server, over
// one connection (the process's shared one, or a test's own).

#include "platform/audio_system.h"
#include "platform/server/kept_answers.h"
#include "platform/server/server_connection.h"
#include "server/protocol/call_codecs.h"

namespace platform {

class ServerAudioSystem final : public AudioSystem {
 public:
  // The connection must outlive this object.
  explicit ServerAudioSystem(ServerConnection& connection) : connection_(connection) {}

  hal::OSStatus getPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                std::uint32_t qualifierSize, const void* qualifier, std::uint32_t* ioDataSize,
                                void* outData) override;
  hal::OSStatus getPropertyDataSize(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                    std::uint32_t* outDataSize) override;
  hal::OSStatus setPropertyData(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                std::uint32_t dataSize, const void* data) override;
  bool hasProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address) override;
  hal::OSStatus isPropertySettable(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                   bool* outSettable) override;
  hal::OSStatus getStringProperty(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                  std::optional<std::string>* out) override;
  hal::OSStatus getTapDescription(hal::AudioObjectID tap, std::optional<hal::TapDescription>* out) override;
  hal::OSStatus setTapDescription(hal::AudioObjectID tap, const hal::TapDescription& description) override;
  hal::OSStatus createProcessTap(const hal::TapDescription& description, hal::AudioObjectID* outTap) override;
  hal::OSStatus destroyProcessTap(hal::AudioObjectID tap) override;
  hal::OSStatus createAggregateDevice(const nlohmann::json& description,
                                      hal::AudioObjectID* outDevice) override;
  hal::OSStatus destroyAggregateDevice(hal::AudioObjectID device) override;
  hal::OSStatus addPropertyListener(hal::AudioObjectID object, const hal::AudioObjectPropertyAddress& address,
                                    PropertyListenerBlock block) override;
  // One readMany call per kReadsPerTrip reads (and more when the server
  // answers part of them); the answers are kept for this thread's reads.
  void readAhead(const std::vector<ExpectedRead>& reads) override;
  void endReadAhead() override;

  // Bounds the request frame (21 bytes a read) well below a frame's limit.
  static constexpr std::size_t kReadsPerTrip = 8192;

 private:
  std::optional<audio_server::wire::Response> send(audio_server::wire::Request request);
  // Keeps the answers of the first reads; how many reads were answered (0: none usable).
  std::size_t keepAnswers(const std::vector<audio_server::wire::PropertyRead>& reads,
                          const audio_server::wire::Response& response);

  ServerConnection& connection_;
  KeptAnswers kept_;
};

}  // namespace platform
