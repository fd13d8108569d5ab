// Any argument vector either parses or fails as badArgs, and every line
// written about it is valid JSON or exactly the fallback line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/helper_error.h"
#include "app/json_line.h"
#include "app/options.h"
#include "app/utf8.h"

namespace {

using tavrin::Json;

void require(bool condition) {
  if (!condition) std::abort();
}

// The line is valid JSON that reads back to the value, or the fallback.
void checkLine(const Json& value, bool mustBeWritable) {
  const std::string line = tavrin::jsonLine(value);
  require(line.find('\n') == std::string::npos);
  if (line == tavrin::kFallbackLine) {
    require(!mustBeWritable);
    return;
  }
  require(Json::accept(line));
  require(Json::parse(line) == value);
}

Json optionalValue(const auto& field) { return field ? Json(*field) : Json(nullptr); }

Json recordValue(const tavrin::Options& o) {
  return Json{{"aggregateUID", o.aggregateUID},
              {"aggregateName", o.aggregateName},
              {"tapUUID", o.tapUUID},
              {"pids", o.pids},
              {"mute", o.mute},
              {"uid", optionalValue(o.uid)},
              {"rate", optionalValue(o.rate)},
              {"seconds", o.seconds},
              {"on", optionalValue(o.on)},
              {"volume", optionalValue(o.volume)},
              {"parentPID", optionalValue(o.parentPID)},
              {"ringMs", o.ringMs},
              {"statsS", o.statsS}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> raw;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\0', start);
    raw.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }

  // As the entry does: every argument decoded before anything else sees it.
  std::vector<std::string> arguments;
  Json rawValue = Json::array();
  Json byKey = Json::object();
  for (const std::string& text : raw) {
    arguments.push_back(tavrin::decodeUtf8Lossy(text));
    require(tavrin::isValidUtf8(arguments.back()));
    rawValue.push_back(text);
    byKey[arguments.back()] = Json{{text, arguments.size()}};
  }
  bool rawIsText = true;
  for (const std::string& text : raw) rawIsText = rawIsText && tavrin::isValidUtf8(text);
  checkLine(rawValue, rawIsText);
  checkLine(Json{{"arguments", arguments}}, true);
  checkLine(byKey, rawIsText);

  try {
    const tavrin::Options options = tavrin::parse(arguments);
    // Every accepted number is finite, so the record is always writable.
    checkLine(recordValue(options), true);
  } catch (const tavrin::HelperError& error) {
    require(error.kind() == tavrin::HelperError::Kind::badArgs);
    require(error.exitCode() == 2);
    checkLine(Json{{"error", error.payload()}}, true);
  } catch (...) {
    std::abort();
  }
  return 0;
}
