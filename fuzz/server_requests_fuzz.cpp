// Whatever a client sends, the server's request handling answers it without
// undefined behaviour: each input runs on a fresh default machine, as frames
// (requests and audio), or, after a leading 'C', as the text of one ctl verb.

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/engines/sim/profile.h"
#include "server/engines/sim/sim_engine.h"
#include "server/model/machine.h"
#include "server/protocol/frame_reader.h"
#include "server/protocol/wire.h"
#include "server/server/request_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  audio_server::Machine machine;
  audio_server::loadProfile(machine, audio_server::defaultProfile());
  audio_server::SimEngine engine(machine);
  const audio_server::Caller caller{1, 4242};
  audio_server::ServerOrders orders;  // a shutdown asked for is only noted
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty() && bytes[0] == 'C') {
    audio_server::wire::Request request;
    request.call = audio_server::wire::Call::ctl;
    request.data.assign(bytes.substr(1));
    audio_server::handleRequest(machine, engine, request, caller, orders);
    return 0;
  }
  audio_server::wire::FrameReader reader;
  reader.append(bytes.data(), bytes.size());
  while (auto body = reader.next()) {
    if (audio_server::wire::frameType(*body) == audio_server::wire::FrameType::audio) {
      if (const auto frame = audio_server::wire::decodeAudio(*body); frame && !frame->samples.empty()) {
        engine.supply(frame->stream, frame->sampleTime, frame->samples.data(), frame->samples.size());
      }
      continue;
    }
    if (const auto request = audio_server::wire::decodeRequest(*body)) {
      audio_server::handleRequest(machine, engine, *request, caller, orders);
      machine.takeNotices();
    }
  }
  auto& router = engine.router();
  router.checkStreams();
  for (const auto device : router.activeDevices()) router.tick(device);
  return 0;
}
