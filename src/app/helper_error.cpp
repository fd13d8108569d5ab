/*
 * Builds the tool's errors and renders them as JSON. Named factories store a kind with its raw
 * parts, and the payload is derived from those on demand, so the message and operation accessors
 * cannot drift from what is reported. Platform statuses enter through a classifier that separates
 * refusals from other failures.
 */
#include "app/helper_error.h"

#include <utility>

#include "app/vocabulary.h"

namespace tavrin {

namespace {

// 'nope': kAudioHardwareIllegalOperationError, what the system answers when
// the caller may not create or change a tap.
constexpr std::int32_t kIllegalOperation = 0x6E6F7065;

// The pids 12 and 34 give "[12, 34]"; an empty list gives "[]".
std::string pidListText(const std::vector<std::int32_t>& pids) {
  std::string text = "[";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(pids[i]);
  }
  return text + "]";
}

Json errorObject(std::string code, std::string op, std::int32_t status, std::string message) {
  return Json{{"code", std::move(code)},
              {"op", std::move(op)},
              {"osstatus", status},
              {"message", std::move(message)}};
}

}  // namespace

// The text means different things by kind: the operation for status and permission errors, the
// rejected input for a bad UUID, the message itself for bad arguments and engine errors. The
// message is taken from the payload, so this must run after the fields the payload reads are set.
HelperError::HelperError(Kind kind, std::string text, std::int32_t status, std::vector<std::int32_t> pids)
    : kind_(kind), text_(std::move(text)), status_(status), pids_(std::move(pids)) {
  message_ = payload().at("message").get<std::string>();
}

HelperError HelperError::badArgs(std::string message) { return {Kind::badArgs, std::move(message), 0, {}}; }
HelperError HelperError::noProcess(std::vector<std::int32_t> pids) {
  return {Kind::noProcess, {}, 0, std::move(pids)};
}
HelperError HelperError::osStatus(std::string op, std::int32_t status) {
  return {Kind::osStatus, std::move(op), status, {}};
}
HelperError HelperError::badUUID(std::string text) { return {Kind::badUUID, std::move(text), 0, {}}; }
HelperError HelperError::permission(std::string op, std::int32_t status) {
  return {Kind::permission, std::move(op), status, {}};
}
HelperError HelperError::engine(std::string message) { return {Kind::engine, std::move(message), 0, {}}; }

Json HelperError::payload() const {
  switch (kind_) {
    case Kind::badArgs:
      return errorObject("bad_args", "parse", 0, text_);
    case Kind::noProcess: {
      Json object = errorObject("no_process", "translate_pid", 0,
                                "no audio process object for pids " + pidListText(pids_));
      // Only this kind adds a key beyond the common four, giving the reader the pids as numbers as
      // well as inside the message.
      object["pids"] = pids_;
      return object;
    }
    case Kind::osStatus:
      return errorObject("osstatus", text_, status_, text_ + " failed: " + fourCC(status_));
    case Kind::badUUID:
      return errorObject("bad_uuid", "parse", 0, "invalid UUID '" + text_ + "'");
    case Kind::permission:
      return errorObject("permission", text_, status_, text_ + " refused: " + fourCC(status_));
    case Kind::engine:
      return errorObject("engine", "engine_start", 0, text_);
  }
  // Reached only if the kind holds a value outside the cases above.
  return errorObject("internal", "unknown", 0, "unknown error kind");
}

std::string HelperError::op() const { return payload().at("op").get<std::string>(); }

// A refusal becomes a permission error, so callers can tell it from an ordinary failure; both keep
// the operation and the raw status.
HelperError classify(std::string op, std::int32_t status) {
  if (status == kIllegalOperation) return HelperError::permission(std::move(op), status);
  return HelperError::osStatus(std::move(op), status);
}

// Reads the status as four characters, highest byte first: 0x6E6F7065 gives "'nope' (1852797029)".
// One byte outside printable ASCII makes the whole result the plain signed number, so -50, whose
// top byte is 0xFF, gives "-50" and 0 gives "0".
std::string fourCC(std::int32_t status) {
  const auto bits = static_cast<std::uint32_t>(status);
  std::string chars;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>((bits >> shift) & 0xFFu);
    if (byte < 0x20 || byte > 0x7E) return std::to_string(status);
    chars += static_cast<char>(byte);
  }
  return "'" + chars + "' (" + std::to_string(status) + ")";
}

}  // namespace tavrin
