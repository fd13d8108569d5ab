// Whatever a client sends, the server's request handling answers it without
// undefined behaviour: each input runs on a fresh default machine, as frames
// (requests and audio), or, after a leading 'C', as the text of one ctl verb.

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/model/audio_router.h"
#include "sim/model/machine.h"
#include "sim/model/profile.h"
#include "sim/protocol/frame_reader.h"
#include "sim/protocol/wire.h"
#include "sim/server/request_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim::Machine machine;
  sim::loadProfile(machine, sim::defaultProfile());
  sim::AudioRouter router(machine);
  const sim::Caller caller{1, 4242};
  sim::ServerOrders orders;  // a shutdown asked for is only noted
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty() && bytes[0] == 'C') {
    sim::wire::Request request;
    request.call = sim::wire::Call::ctl;
    request.data.assign(bytes.substr(1));
    sim::handleRequest(machine, router, request, caller, orders);
    return 0;
  }
  sim::wire::FrameReader reader;
  reader.append(bytes.data(), bytes.size());
  while (auto body = reader.next()) {
    if (sim::wire::frameType(*body) == sim::wire::FrameType::audio) {
      if (const auto frame = sim::wire::decodeAudio(*body); frame && !frame->samples.empty()) {
        router.supply(frame->stream, frame->sampleTime, frame->samples.data(), frame->samples.size());
      }
      continue;
    }
    if (const auto request = sim::wire::decodeRequest(*body)) {
      sim::handleRequest(machine, router, *request, caller, orders);
      machine.takeNotices();
    }
  }
  router.checkStreams();
  for (const auto device : router.activeDevices()) router.tick(device);
  return 0;
}
