/*
 * Turns a JSON request into calls on the simulated machine and the outcome into a JSON answer. A
 * single table ties each verb to its flags, help text and function; runCtlVerb finds the entry,
 * refuses clashing flags and runs it. The argument readers check presence, type and range before a
 * value reaches the machine, and report a bad one as a CtlError worded with the user's flag. Verbs
 * whose function is null have to be answered by the caller before runCtlVerb is reached.
 */
#include "server/model/ctl_verbs.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "server/vocabulary.h"

namespace audio_server {

namespace {

using nlohmann::json;

// The request without the verb, for the object readers that refuse unknown keys.
json arguments(const json& request) {
  // Works on a copy, since the request is const and the caller still reads its verb.
  json args = request;
  args.erase("verb");
  return args;
}

// The value as a T when it is a whole number T can hold; a number is kept as
// a 64-bit integer or a double, and either narrowed unchecked is wrong or undefined.
template <class T>
std::optional<T> integral(const json& value) {
  // The unsigned case must be asked first: the library's integer test is true for unsigned values
  // too, and reading those as signed would turn large ones negative.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // The comparison respects the signs of both types, so 4294967295 fits a 32-bit unsigned T and
    // 4294967296 does not.
    if (std::in_range<T>(v)) return static_cast<T>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (std::in_range<T>(v)) return static_cast<T>(v);
  } else if (value.is_number_float()) {
    const auto v = value.get<double>();
    // Accepts 3.0 as 3 and refuses 3.5. NaN fails the equality and an infinity fails the limits,
    // so the cast below sees only values that T can hold.
    if (std::trunc(v) == v && v >= static_cast<double>(std::numeric_limits<T>::min()) &&
        v <= static_cast<double>(std::numeric_limits<T>::max())) {
      return static_cast<T>(v);
    }
  }
  return std::nullopt;
}

// The throwing form of integral: the message gives the limits of T, so for a 32-bit unsigned T it
// reads "from 0 to 4294967295".
template <class T>
T integer(const json& value, const std::string& name) {
  if (const auto v = integral<T>(value)) return *v;
  throw CtlError(name + " must be an integer from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
                 std::to_string(std::numeric_limits<T>::max()));
}

// Reads a required numeric argument. A missing key and a value that is not a number get the same
// message, and whole-number types then go through the range check of integer.
template <class T>
T number(const json& request, const char* key) {
  if (!request.contains(key) || !request.at(key).is_number()) {
    throw CtlError(std::string("--") + key + " is required");
  }
  // Floating-point targets need no whole-number check, so a rate such as 44100.5 passes here and
  // is left for the machine to judge.
  if constexpr (std::is_floating_point_v<T>) {
    return request.at(key).get<T>();
  } else {
    return integer<T>(request.at(key), std::string("--") + key);
  }
}

// Only a JSON true or false is accepted, although the message speaks of 0 and 1, which is how the
// user writes them on the command line.
bool boolean(const json& request, const char* key, bool fallback) {
  if (!request.contains(key)) return fallback;
  if (!request.at(key).is_boolean()) throw CtlError(std::string("--") + key + " must be 0 or 1");
  return request.at(key).get<bool>();
}

// The devices named by "id" or "uid"; at least one.
std::vector<AudioObjectID> targetDevices(const Machine& machine, const json& request) {
  // An id yields one device, whereas a uid yields each device that carries it, so callers have to
  // loop over the result.
  std::vector<AudioObjectID> ids;
  if (request.contains("id")) {
    const auto id = number<AudioObjectID>(request, "id");
    const AudioObject* object = machine.object(id);
    // Processes, taps and the system object share the id space with devices, so finding an object
    // is not enough.
    if (object == nullptr || object->kind != ObjectKind::device) throw CtlError("no device with that id");
    ids.push_back(id);
  } else if (request.contains("uid") && request.at("uid").is_string()) {
    ids = machine.devicesWithUID(request.at("uid").get<std::string>());
    if (ids.empty()) throw CtlError("no device with uid '" + request.at("uid").get<std::string>() + "'");
  } else {
    throw CtlError("--uid or --id is required");
  }
  return ids;
}

// Reads the values back from the machine, so the answer shows both defaults even if only one was
// set; 0 means none.
json defaults(const Machine& machine) {
  return {{"defaultOutput", machine.defaultDevice(kAudioHardwarePropertyDefaultOutputDevice)},
          {"defaultInput", machine.defaultDevice(kAudioHardwarePropertyDefaultInputDevice)}};
}

// Handles output and then input with the same steps. Each may be given by uid or by id, and one
// that is absent keeps its current default.
json setDefault(Machine& machine, const json& request) {
  bool any = false;
  for (const auto& [name, selector] :
       {std::pair{std::string("output"), kAudioHardwarePropertyDefaultOutputDevice},
        std::pair{std::string("input"), kAudioHardwarePropertyDefaultInputDevice}}) {
    AudioObjectID id = 0;
    if (request.contains(name)) {
      if (!request.at(name).is_string()) throw CtlError("--" + name + " needs a uid");
      const auto found = machine.devicesWithUID(request.at(name).get<std::string>());
      if (found.empty()) throw CtlError("no device with uid '" + request.at(name).get<std::string>() + "'");
      // Several devices may share a uid, but only one can be the default, so the first in the
      // machine's device order is taken.
      id = found.front();
    } else if (request.contains(name + "Id")) {
      // The request key is the name with "Id" added, "outputId" for instance, and that is also
      // what the error message shows.
      id = number<AudioObjectID>(request, (name + "Id").c_str());
    } else {
      continue;
    }
    any = true;
    // Passing true lets id 0 through, which clears the default. A device that is dead or has no
    // channels in that direction is refused.
    if (machine.setDefaultDevice(selector, id, true) != 0) {
      throw CtlError("that device cannot be the default " + name);
    }
  }
  // A request naming neither direction is an error, not a silent query of the defaults.
  if (!any) throw CtlError("--output or --input is required");
  return defaults(machine);
}

// Builds a tap description from the request and lets the machine check the processes it names.
// Everything but the uuid is optional.
json addTap(Machine& machine, const json& request) {
  if (!request.contains("uuid") || !request.at("uuid").is_string()) throw CtlError("--uuid is required");
  const auto uuid = hal::Uuid::parse(request.at("uuid").get<std::string>());
  if (!uuid) throw CtlError("--uuid is not a UUID");
  hal::TapDescription d;
  d.uuid = *uuid;
  // The fallback applies only when the key is absent; a name that is not text raises a JSON
  // exception, which runCtlVerb reports as a bad argument.
  d.name = request.value("name", std::string("Tap"));
  d.exclusive = boolean(request, "exclusive", false);
  d.mono = boolean(request, "mono", false);
  d.isPrivate = boolean(request, "private", false);
  if (request.contains("muteBehavior")) {
    d.muteBehavior = static_cast<hal::TapMuteBehavior>(number<std::int32_t>(request, "muteBehavior"));
  }
  if (request.contains("processes")) {
    // Each id is range-checked one by one, so a negative or fractional entry stops the request
    // before a tap exists.
    for (const auto& id : request.at("processes"))
      d.processes.push_back(integer<AudioObjectID>(id, "--process"));
  }
  // Stays empty unless given, so the machine can tell "no text" from an empty text.
  std::optional<std::string> uidText;
  if (request.contains("uidText")) uidText = request.at("uidText").get<std::string>();
  AudioObjectID tap = 0;
  if (machine.addTap(d, uidText, tap) != 0) throw CtlError("the tap's description names an unknown process");
  return {{"tapID", tap}};
}

// Builds one fault and refuses combinations that could not take effect for the chosen call. The
// order matters: the effect is read and checked first, then the filters on selector, scope,
// element and object, and the fault is added only when all of it holds.
json addFault(Machine& machine, const json& request) {
  if (!request.contains("call") || !request.at("call").is_string()) throw CtlError("--call is required");
  const auto call = faultCallNamed(request.at("call").get<std::string>());
  if (!call) throw CtlError("unknown call '" + request.at("call").get<std::string>() + "'");
  Fault fault;
  fault.call = *call;
  fault.noValue = boolean(request, "noValue", false);
  fault.ignore = boolean(request, "ignore", false);
  if (request.contains("short")) fault.shortBytes = number<std::uint32_t>(request, "short");
  if (request.contains("status")) fault.status = number<OSStatus>(request, "status");
  // A fault needs at least one effect. The short length is tested for presence, not value, so
  // "--short 0" counts as an effect while "--status 0" does not.
  if (fault.status == 0 && !fault.noValue && !fault.shortBytes && !fault.ignore) {
    throw CtlError("--status (non-zero), --no-string, --short or --ignore is required");
  }
  // Only these two calls can answer with a string or a tap description, so only there can one be
  // left out.
  if (fault.noValue && *call != FaultCall::getString && *call != FaultCall::get) {
    throw CtlError("--no-string applies to get_string (and get of 'tdsc')");
  }
  if (fault.shortBytes && *call != FaultCall::get) throw CtlError("--short applies to get");
  if (fault.ignore && *call != FaultCall::set) throw CtlError("--ignore applies to set (and set of 'tdsc')");
  // An ignored write answers 0; a status as well would make the fault mean two things.
  if (fault.ignore && fault.status != 0) throw CtlError("--ignore takes no --status");
  if (request.contains("selector")) fault.selector = number<std::uint32_t>(request, "selector");
  if (request.contains("scope")) fault.scope = number<std::uint32_t>(request, "scope");
  if (request.contains("element")) {
    fault.element = integer<std::uint32_t>(request.at("element"), "--element");
  }
  // Creating and destroying objects involves no property address, so a fault limited to a scope or
  // element would never match such a call.
  if ((fault.scope || fault.element) && !faultCallHasAddress(*call)) {
    throw CtlError("--scope and --element apply to calls on a property");
  }
  if (request.contains("object")) fault.object = number<AudioObjectID>(request, "object");
  // Without "times" the count keeps its default of -1 and the fault stays until it is cleared. A
  // count of 0 is refused because the table uses up only counts above zero and would treat it as
  // unlimited.
  if (request.contains("times")) {
    fault.remaining = number<int>(request, "times");
    if (fault.remaining < 1) throw CtlError("--times must be at least 1");
  }
  machine.faults().add(fault);
  return {{"ok", true}};
}

}  // namespace

// Gives the one shared table; findCtlVerb returns pointers into it, which stay valid because it is
// built once and is const.
const std::vector<CtlVerb>& ctlVerbs() {
  static const std::vector<CtlVerb> table{
      {"state", {}, "", [](Machine& m, const json&) { return m.state(); }},
      {"ping", {}, "", nullptr},  // the server answers: the model has no process
      {"shutdown", {}, "(the server ends once it has answered)", nullptr},  // the server answers it itself
      {"add-process",
       {{"pid", "pid", CtlArg::integer},
        {"bundle", "bundleID", CtlArg::text},
        {"running", "running", CtlArg::boolean},
        {"output", "output", CtlArg::boolean}},
       "--pid N [--bundle ID] [--running 0|1] [--output 0|1]",
       [](Machine& m, const json& r) {
         // The verb is taken out first, because the reader refuses keys it does not know and would
         // stop at "verb".
         const AudioObjectID id = m.addProcess(processParamsFromJson(arguments(r)));
         if (id == 0) throw CtlError("a process object with that pid exists");
         return json{{"objectID", id}};
       }},
      {"remove-process",
       {{"pid", "pid", CtlArg::integer}},
       "--pid N",
       [](Machine& m, const json& r) {
         // The pid is turned into an object id, since the machine removes by id; 0 means that no
         // process object has it.
         const AudioObjectID id = m.processWithPID(number<pid_t>(r, "pid"));
         if (id == 0) throw CtlError("no process object with that pid");
         m.removeObject(id);
         return json{{"objectID", id}};
       }},
      {"add-device",
       {{"uid", "uid", CtlArg::text},
        {"name", "name", CtlArg::text},
        {"in", "in", CtlArg::integer},
        {"out", "out", CtlArg::integer},
        {"rate", "rate", CtlArg::number},
        {"mute", "mute", CtlArg::text},
        {"volume", "volume", CtlArg::text},
        {"mute-settable", "muteSettable", CtlArg::boolean},
        {"volume-settable", "volumeSettable", CtlArg::boolean},
        {"alive", "alive", CtlArg::boolean}},
       "--uid U [--name N] [--in C] [--out C] [--rate R] [--mute main|channels|both|none] [--volume "
       "main|channels|both|none] [--mute-settable 0|1] [--volume-settable 0|1] [--alive 0|1]",
       [](Machine& m, const json& r) {
         return json{{"deviceID", m.addDevice(deviceParamsFromJson(arguments(r)))}};
       }},
      {"remove-device",
       {{"uid", "uid", CtlArg::text}, {"id", "id", CtlArg::integer}},
       "--uid U | --id N",
       [](Machine& m, const json& r) {
         // The ids are collected before the first removal, so the loop does not walk the machine's
         // device list while removeObject shrinks it.
         const auto ids = targetDevices(m, r);
         for (const auto id : ids) m.removeObject(id);
         return json{{"deviceIDs", ids}};
       }},
      {"remove-object",
       {{"id", "id", CtlArg::integer}},
       "--id N (a device, process object or tap)",
       [](Machine& m, const json& r) {
         const auto id = number<AudioObjectID>(r, "id");
         // Also false for the system object, which cannot be removed.
         if (!m.removeObject(id)) throw CtlError("no such object");
         return json{{"objectID", id}};
       }},
      {"set-alive",
       {{"uid", "uid", CtlArg::text}, {"id", "id", CtlArg::integer}, {"alive", "alive", CtlArg::boolean}},
       "--uid U | --id N --alive 0|1",
       [](Machine& m, const json& r) {
         // Leaving the flag out means alive, so "set-alive --uid U" revives a device.
         const bool alive = boolean(r, "alive", true);
         const auto ids = targetDevices(m, r);
         for (const auto id : ids) m.setAlive(id, alive);
         return json{{"deviceIDs", ids}};
       }},
      {"set-running",
       {{"uid", "uid", CtlArg::text}, {"id", "id", CtlArg::integer}, {"running", "running", CtlArg::boolean}},
       "--uid U | --id N --running 0|1",
       [](Machine& m, const json& r) {
         // As with set-alive, an absent flag means true.
         const bool running = boolean(r, "running", true);
         const auto ids = targetDevices(m, r);
         for (const auto id : ids) m.setRunning(id, running);
         return json{{"deviceIDs", ids}};
       }},
      {"set-default",
       {{"output", "output", CtlArg::text},
        {"input", "input", CtlArg::text},
        {"output-id", "outputId", CtlArg::integer},
        {"input-id", "inputId", CtlArg::integer}},
       "[--output U] [--input U] [--output-id N] [--input-id N] (0: none)",
       setDefault},
      {"set-rate",
       {{"uid", "uid", CtlArg::text}, {"id", "id", CtlArg::integer}, {"rate", "rate", CtlArg::number}},
       "--uid U | --id N --rate R",
       [](Machine& m, const json& r) {
         const auto rate = number<double>(r, "rate");
         const auto ids = targetDevices(m, r);
         for (const auto id : ids) {
           // The targets are known to be devices, so only the rate itself can be refused. It is
           // the same for each of them, so a refusal comes at the first one, before a rate has
           // changed.
           if (m.setNominalRate(id, rate) != 0) throw CtlError("the device does not take that rate");
         }
         return json{{"deviceIDs", ids}};
       }},
      {"add-tap",
       {{"uuid", "uuid", CtlArg::text},
        {"uid-text", "uidText", CtlArg::text},
        {"name", "name", CtlArg::text},
        {"exclusive", "exclusive", CtlArg::boolean},
        {"mono", "mono", CtlArg::boolean},
        {"private", "private", CtlArg::boolean},
        {"mute", "muteBehavior", CtlArg::integer},
        {"process", "processes", CtlArg::idList}},
       "--uuid U [--uid-text T] [--name N] [--exclusive 0|1] [--mono 0|1] [--private 0|1] [--mute 0|1|2] "
       "[--process ID ...]",
       addTap},
      {"add-aggregate",
       {{"uid", "uid", CtlArg::text},
        {"name", "name", CtlArg::text},
        {"tap", "taps", CtlArg::textList},
        {"private", "private", CtlArg::boolean},
        {"autostart", "autostart", CtlArg::boolean}},
       "--uid U [--name N] [--tap TAPUID ...] [--private 0|1] [--autostart 0|1]",
       [](Machine& m, const json& r) {
         // Builds the aggregate's dictionary. An absent uid becomes null, an absent name falls
         // back to the uid, and the private flag is written as 1 or 0 instead of a JSON boolean.
         json description = {{"uid", r.value("uid", json())},
                             {"name", r.value("name", r.value("uid", json()))},
                             {"private", r.value("private", false) ? 1 : 0},
                             {"taps", json::array()}};
         // Each tap uid becomes a small dictionary of its own: "A" turns into {"uid": "A",
         // "drift": 0}, in the order given.
         for (const auto& tap : r.value("taps", json::array()))
           description["taps"].push_back({{"uid", tap}, {"drift", 0}});
         // The key is present only when asked for; without the flag the dictionary does not
         // mention it.
         if (r.value("autostart", false)) description["tapautostart"] = 1;
         AudioObjectID id = 0;
         if (m.addAggregate(description, id) != 0)
           throw CtlError("the aggregate needs a uid and known tap uids");
         return json{{"deviceID", id}};
       }},
      {"fail",
       {{"call", "call", CtlArg::text},
        {"status", "status", CtlArg::status},
        {"selector", "selector", CtlArg::selector},
        {"object", "object", CtlArg::integer},
        {"times", "times", CtlArg::integer},
        {"no-string", "noValue", CtlArg::present},
        {"short", "short", CtlArg::integer},
        {"ignore", "ignore", CtlArg::present},
        {"scope", "scope", CtlArg::selector},
        {"element", "element", CtlArg::integer}},
       "--call C (--status S | --no-string | --short BYTES | --ignore) [--selector SEL] [--scope SCOPE] "
       "[--element E] [--object ID] [--times N]",
       addFault},
      {"clear-faults",
       {},
       "",
       [](Machine& m, const json&) {
         // Drops all faults, including those with uses left.
         m.faults().clear();
         return json{{"ok", true}};
       }},
      {"notify",
       {{"object", "object", CtlArg::integer}, {"selector", "selector", CtlArg::selector}},
       "--object ID --selector SEL (calls the listeners without a change)",
       [](Machine& m, const json& r) {
         const auto object = number<AudioObjectID>(r, "object");
         // Checked here because notify itself accepts an unknown id and would just find no
         // listener.
         if (m.object(object) == nullptr) throw CtlError("no such object");
         m.notify(object, number<std::uint32_t>(r, "selector"));
         return json{{"ok", true}};
       }},
  };
  return table;
}

// Compares names exactly, case included; null means that there is no such verb.
const CtlVerb* findCtlVerb(std::string_view name) {
  for (const auto& verb : ctlVerbs()) {
    if (name == verb.name) return &verb;
  }
  return nullptr;
}

std::string ctlVerbsHelp() {
  std::string text;
  for (const auto& verb : ctlVerbs()) {
    text += std::string("  ") + verb.name;
    // Verbs without flags have an empty help text, and skipping it avoids a trailing space.
    if (*verb.help != '\0') text += std::string(" ") + verb.help;
    text += "\n";
  }
  return text;
}

// Looks for pairs of keys that name the same target twice. The first clash found is reported, in
// the spelling of the command line and not of the request: "outputId" is shown as "--output-id".
std::optional<std::string> contradictoryFlags(const json& request) {
  // Request keys, and the flags a user wrote for them.
  static const std::pair<const char*, const char*> kClashes[][2] = {
      {{"uid", "--uid"}, {"id", "--id"}},
      {{"output", "--output"}, {"outputId", "--output-id"}},
      {{"input", "--input"}, {"inputId", "--input-id"}},
  };
  // A request that is no object has no flags to clash; runCtlVerb rejects it with its own message.
  if (!request.is_object()) return std::nullopt;
  for (const auto& clash : kClashes) {
    if (request.contains(clash[0].first) && request.contains(clash[1].first)) {
      return std::string(clash[0].second) + " and " + clash[1].second + " are exclusive";
    }
  }
  return std::nullopt;
}

// The entry point for a request. It checks the shape, finds the verb, refuses clashing flags and
// only then lets the verb touch the machine.
json runCtlVerb(Machine& machine, const json& request) {
  // The order of the tests matters, as reading "verb" from something that is not an object or
  // lacks the key would throw.
  if (!request.is_object() || !request.contains("verb") || !request.at("verb").is_string()) {
    throw CtlError("no verb");
  }
  const CtlVerb* verb = findCtlVerb(request.at("verb").get<std::string>());
  // A verb with a null function, such as "ping", is reported as unknown here, because the model
  // has nothing to run for it.
  if (verb == nullptr || verb->run == nullptr) {
    throw CtlError("unknown verb '" + request.at("verb").get<std::string>() + "'");
  }
  if (const auto clash = contradictoryFlags(request)) throw CtlError(*clash);
  // Values read without a check of their own, such as "uidText", raise the library's exception on
  // a wrong type; it becomes a CtlError here. A CtlError from the verb is not a JSON exception and
  // passes through unchanged.
  try {
    return verb->run(machine, request);
  } catch (const json::exception& e) {
    throw CtlError(std::string("bad argument: ") + e.what());
  }
}

}  // namespace audio_server
