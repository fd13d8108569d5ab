/*
 * Carries out one decoded request and builds its response. handleRequest() chooses by call:
 * property, tap, aggregate and listener calls go to the Machine, streams to the engine's
 * EngineStreams, ctl verbs through runCtl() and batches through answerReads(). Results are encoded
 * into the response's data beside a status, and the response passes failIfTooLarge() before it is
 * returned. A shutdown is only noted in ServerOrders, for the caller to act on.
 */
#include "server/server/request_handler.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "server/engines/engine_streams.h"
#include "server/model/ctl_verbs.h"
#include "server/model/property.h"
#include "server/protocol/call_codecs.h"
#include "server/server/read_many.h"

namespace audio_server {

namespace {

using nlohmann::json;
using wire::Call;

// What `ctl` may do on an engine that mirrors a real system: look, inject faults, call listeners.
bool mirrorMayRun(const std::string& verb) {
  // runCtl() answers ping and shutdown before it asks here, so for it the list decides only about
  // the other four.
  static const char* const kVerbs[] = {"state", "ping", "shutdown", "fail", "clear-faults", "notify"};
  return std::any_of(std::begin(kVerbs), std::end(kVerbs), [&](const char* v) { return verb == v; });
}

// An exception from a verb or from the JSON library becomes status 1 with an "error" object, so a
// bad request costs the client an answer and not the server its loop.
wire::Response runCtl(Machine& machine, const Engine& engine, const std::string& text, const Caller& caller,
                      ServerOrders& orders) {
  wire::Response response;
  const auto request = wire::decodeJson(text);
  try {
    if (!request) {
      throw CtlError("the request is not JSON, or nests deeper than " + std::to_string(wire::kMaxJsonDepth));
    }
    json answer;
    // value() throws on anything but an object, so other JSON gets an empty verb here. A "verb"
    // that is not a string still throws and becomes an error answer.
    const std::string verb = request->is_object() ? request->value("verb", "") : std::string();
    if (verb == "ping") {
      answer = {{"pid", ::getpid()}, {"requestsAnswered", caller.requestsBefore}};
    } else if (verb == "shutdown") {
      answer = {{"pid", ::getpid()}};
      orders.shutdown = true;
    } else if (!engine.simulated() && findCtlVerb(verb) != nullptr && !mirrorMayRun(verb)) {
      // A verb that findCtlVerb() does not know skips this message and goes on to runCtlVerb().
      throw CtlError("'" + verb + "' edits the simulated machine; this server runs the " +
                     std::string(engine.name()) + " engine");
    } else {
      answer = runCtlVerb(machine, *request);
      if (verb == "state") answer["engine"] = engine.name();
    }
    response.data = wire::encodeJson(answer);
  } catch (const std::exception& e) {
    response.status = 1;
    response.data = wire::encodeJson(json{{"error", e.what()}});
  }
  return response;
}

// A client takes no frame larger than wire::kMaxBody, so an answer that would
// not fit in one fails instead of breaking the connection.
void failIfTooLarge(wire::Response& response, wire::Call call) {
  // The limit is 4194304 - 16 = 4194288 bytes; the 16 are the body's first four bytes, then seq,
  // status and flags at four each.
  if (response.data.size() <= wire::kMaxResponseData) return;
  // kHasValue must not stay set once the value itself is dropped.
  response.flags = 0;
  if (call == Call::ctl) {
    response.status = 1;
    response.data = wire::encodeJson(json{{"error", "the answer is larger than a frame may be"}});
  } else {
    response.status = kAudioHardwareBadPropertySizeError;
    response.data.clear();
  }
}

}  // namespace

// The switch has no default: a new Call needs its own case, or it would be answered with status 0
// and no data.
wire::Response handleRequest(Machine& machine, Engine& engine, const wire::Request& r, const Caller& caller,
                             ServerOrders& orders) {
  wire::Response response;
  response.seq = r.seq;
  EngineStreams& streams = engine.streams();
  switch (r.call) {
    case Call::get:
      response.status =
          machine.get(r.object, r.address, r.qualifier, std::min(r.room, wire::kMaxRoom), response.data);
      break;
    case Call::getSize: {
      std::uint32_t size = 0;
      response.status = machine.getSize(r.object, r.address, size);
      // Sent whatever the status; it is 0 if the call failed without setting a size.
      response.data = wire::encodeU32(size);
      break;
    }
    case Call::set:
      response.status = machine.set(r.object, r.address, r.data);
      break;
    case Call::has:
      // The status stays 0, as the flag is the whole answer.
      response.data = wire::encodeFlag(machine.has(r.object, r.address));
      break;
    case Call::settable: {
      bool settable = false;
      response.status = machine.isSettable(r.object, r.address, settable);
      response.data = wire::encodeFlag(settable);
      break;
    }
    case Call::getString: {
      std::optional<std::string> text;
      response.status = machine.getString(r.object, r.address, text);
      // The flag tells an empty string from no string, since neither brings any data.
      if (text) {
        response.flags = wire::kHasValue;
        response.data = std::move(*text);
      }
      break;
    }
    case Call::getTapDescription: {
      std::optional<hal::TapDescription> description;
      response.status = machine.getTapDescription(r.object, description);
      if (description) {
        response.flags = wire::kHasValue;
        response.data = wire::encodeTapDescription(*description);
      }
      break;
    }
    case Call::setTapDescription:
    // Both calls carry the same description, so they share the decoding and its failure; only
    // createTap answers with an ID.
    case Call::createTap: {
      const auto description = wire::decodeTapDescription(r.data);
      if (!description) {
        response.status = kAudioHardwareUnspecifiedError;
      } else if (r.call == Call::setTapDescription) {
        response.status = machine.setTapDescription(r.object, *description);
      } else {
        AudioObjectID tap = 0;
        response.status = machine.createTap(*description, tap);
        response.data = wire::encodeU32(tap);
      }
      break;
    }
    case Call::destroyTap:
      response.status = machine.destroyTap(r.object);
      break;
    case Call::createAggregate: {
      AudioObjectID device = 0;
      const auto description = wire::decodeJson(r.data);
      response.status =
          description ? machine.createAggregate(*description, device) : kAudioHardwareUnspecifiedError;
      response.data = wire::encodeU32(device);
      break;
    }
    case Call::destroyAggregate:
      response.status = machine.destroyAggregate(r.object);
      break;
    case Call::addListener: {
      std::uint32_t listener = 0;
      // Registered under the caller's owner number, which ties the listener to this client.
      response.status = machine.addListener(r.object, r.address, caller.owner, listener);
      response.data = wire::encodeU32(listener);
      break;
    }
    case Call::startStream: {
      const auto wish = wire::decodeStreamWish(r.data);
      if (!wish) {
        response.status = kAudioHardwareIllegalOperationError;
        break;
      }
      StreamID stream = 0;
      StreamFormat format;
      response.status = streams.start(caller.owner, wish->kind, r.object, caller.pid, wish->shared, stream, format);
      // The grant goes out only on success; after a failure the client gets the status and no
      // data.
      if (response.status == 0) {
        response.data = wire::encodeGrant(
            wire::StreamGrant{stream, format.sampleRate, format.channels, format.periodFrames});
      }
      break;
    }
    case Call::stopStream:
      // A client can stop only streams started under its own owner number; for others the status
      // is an error and the stream is left alone.
      if (streams.ownerOf(r.object) == caller.owner) {
        streams.stop(r.object);
      } else {
        response.status = kAudioHardwareBadObjectError;
      }
      break;
    case Call::readMany: {
      const auto reads = wire::decodeReads(r.data);
      if (!reads) {
        response.status = kAudioHardwareIllegalOperationError;
        break;
      }
      // The status is 0 even when the budget cut the batch short or single reads failed; each
      // answer has its own status.
      response.data = wire::encodeAnswers(answerReads(machine, *reads));
      break;
    }
    case Call::ctl: {
      // runCtl() returns a new response whose seq is 0, so the request's number is saved and put
      // back.
      const auto seq = response.seq;
      response = runCtl(machine, engine, r.data, caller, orders);
      response.seq = seq;
      break;
    }
  }
  // Comes after the switch to see the final data of each call. A readMany whose last string takes
  // it past a frame fails here as a whole.
  failIfTooLarge(response, r.call);
  return response;
}

}  // namespace audio_server
