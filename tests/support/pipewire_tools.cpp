/*
 * Runs PipeWire's command-line tools against a private instance and turns what they print or
 * record into values a test can compare. dumpGraph parses one pw-dump into a PipeWireGraph, whose
 * queries scan that snapshot, so a later change in the daemon shows only in a new dump. Playing
 * and recording start a background process and wait through awaitStreamRunning before they go on.
 * A recording becomes float samples that analyseTone reduces to a pitch and a level, on which
 * hearsOnly and silent decide. A tool that fails is mostly recorded as a gtest failure while the
 * function still returns a value, so the calling test carries on.
 */
#include "support/pipewire_tools.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server/cli/wav_writer.h"
#include "support/background_process.h"
#include "support/wav_file.h"

namespace testsupport {

namespace {

bool isNode(const Json& object) { return object.value("type", "") == "PipeWire:Interface:Node"; }

// A null object, such as node() or client() gives for no match, also ends at the shared empty
// object, so a lookup on it just finds no key. That object is static because a reference is
// returned; otherwise the reference points into the argument and lives no longer than it does.
const Json& propsOf(const Json& object) {
  static const Json none = Json::object();
  if (!object.contains("info") || !object["info"].is_object()) return none;
  const Json& info = object["info"];
  return info.contains("props") && info["props"].is_object() ? info["props"] : none;
}

}  // namespace

std::string nodeProp(const Json& node, const std::string& key) {
  const Json& props = propsOf(node);
  if (!props.contains(key)) return "";
  // A string comes back without its quotes and anything else as JSON text: 42 gives "42" and true
  // gives "true". Ids and flags can so be compared as text whichever way the dump holds them.
  return props[key].is_string() ? props[key].get<std::string>() : props[key].dump();
}

std::vector<Json> PipeWireGraph::nodes(const std::vector<std::string>& mediaClasses) const {
  std::vector<Json> found;
  for (const Json& object : objects_) {
    if (!isNode(object)) continue;
    const std::string mediaClass = nodeProp(object, "media.class");
    for (const auto& wanted : mediaClasses) {
      // A copy, so the result outlives the graph it came from. A class listed twice in
      // mediaClasses would add its nodes twice.
      if (mediaClass == wanted) found.push_back(object);
    }
  }
  return found;
}

Json PipeWireGraph::node(const std::string& nodeName) const {
  for (const Json& object : objects_) {
    if (isNode(object) && nodeProp(object, "node.name") == nodeName) return object;
  }
  return Json();
}

std::vector<Json> PipeWireGraph::ports(std::uint32_t nodeId, const std::string& direction) const {
  std::vector<Json> found;
  // Anything but "in" is taken as the output side.
  const std::string wanted = direction == "in" ? "input" : "output";
  for (const Json& object : objects_) {
    if (object.value("type", "") != "PipeWire:Interface:Port") continue;
    // A port without node.id reads as "", which equals no number. Passing this test also proves
    // that info is an object, which the direction lookup below relies on.
    if (nodeProp(object, "node.id") != std::to_string(nodeId)) continue;
    if (nodeProp(object, "port.monitor") == "true") continue;
    if (object["info"].value("direction", "") == wanted) found.push_back(object);
  }
  return found;
}

bool PipeWireGraph::streamRunning(pid_t pid) const {
  for (const Json& node : nodes({"Stream/Output/Audio", "Stream/Input/Audio"})) {
    const std::string clientId = nodeProp(node, "client.id");
    // The empty check comes first for two reasons: std::stoul throws on an empty string, and a
    // client.id that was found proves the node has an info object to read the state from.
    if (clientId.empty() || node["info"].value("state", "") != "running") continue;
    // Null when the client is not in the dump; its properties then read as "", which matches no
    // PID.
    const Json owner = client(static_cast<std::uint32_t>(std::stoul(clientId)));
    // pipewire-pulse's connections are its own; the application it serves is named on the client.
    const bool relayed = nodeProp(owner, "client.api") == "pipewire-pulse";
    if (nodeProp(owner, relayed ? "application.process.id" : "pipewire.sec.pid") == std::to_string(pid))
      return true;
  }
  return false;
}

Json PipeWireGraph::client(std::uint32_t id) const {
  for (const Json& object : objects_) {
    if (object.value("type", "") == "PipeWire:Interface:Client" && object.value("id", 0U) == id)
      return object;
  }
  return Json();
}

Json PipeWireGraph::props(const std::string& nodeName) const {
  // A copy that has to stay in scope while params below refers into it.
  const Json found = node(nodeName);
  if (found.is_null() || !found["info"].contains("params")) return Json();
  const Json& params = found["info"]["params"];
  if (!params.contains("Props") || !params["Props"].is_array() || params["Props"].empty()) return Json();
  return params["Props"][0];
}

PipeWireGraph dumpGraph(const PrivatePipeWire& pw) {
  // pw-dump can print a cut array when an object goes while it dumps (links being moved): ask again.
  constexpr int kAttempts = 3;
  ProcessResult dumped;
  Json objects;
  // objects starts as null, so the first round runs. With exceptions turned off, a failed parse
  // gives a discarded value, which is no array either, and that leads to the next attempt.
  for (int attempt = 0; attempt < kAttempts && !objects.is_array(); ++attempt) {
    dumped = pw.tool("pw-dump", {});
    // A non-zero exit fails the test even when a later attempt prints a whole array.
    EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
    objects = Json::parse(dumped.out, nullptr, false);
  }
  if (!objects.is_array()) {
    ADD_FAILURE() << "pw-dump printed no JSON array: " << dumped.out.substr(0, 200);
    // With an empty array the queries find nothing, where a discarded value could not be searched.
    objects = Json::array();
  }
  return PipeWireGraph(std::move(objects));
}

std::map<std::string, std::string> readMetadata(const PrivatePipeWire& pw, const std::string& name) {
  const ProcessResult shown = pw.tool("pw-metadata", {"-n", name, "0"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  // update: id:0 key:'default.audio.sink' value:'{"name":"speakers"}' type:'Spa:String:JSON'
  static const std::regex line(R"(update: id:0 key:'([^']*)' value:'([^']*)')");
  std::map<std::string, std::string> keys;
  std::istringstream lines(shown.out);
  std::string text;
  std::smatch match;
  while (std::getline(lines, text)) {
    // Other lines the tool prints are passed over. The line shown above gives the key
    // default.audio.sink with the value {"name":"speakers"}, ready for nameInValue; a key printed
    // twice keeps its last value. match points into text, so both parts are copied before the next
    // getline.
    if (std::regex_search(text, match, line)) keys[match[1]] = match[2];
  }
  return keys;
}

std::string nameInValue(const std::string& value) {
  // Parsed without exceptions: text that is not JSON gives a discarded value, which fails the
  // is_object test and ends as "".
  const Json parsed = Json::parse(value, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("name") || !parsed["name"].is_string()) return "";
  return parsed["name"].get<std::string>();
}

std::optional<WpctlVolume> parseWpctlVolume(const std::string& line) {
  static const std::regex form(R"(^Volume: ([0-9]+\.[0-9]+)( \[MUTED\])?\n?$)");
  std::smatch match;
  if (!std::regex_match(line, match, form)) return std::nullopt;
  // The second group is optional, so whether it took part is the mute flag: "Volume: 0.40 [MUTED]"
  // gives 0.40 and true, "Volume: 0.40" gives 0.40 and false.
  return WpctlVolume{std::stod(match[1]), match[2].matched};
}

WpctlVolume wpctlVolume(const PrivatePipeWire& pw, std::uint32_t nodeId) {
  const ProcessResult shown = pw.tool("wpctl", {"get-volume", std::to_string(nodeId)});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  const auto parsed = parseWpctlVolume(shown.out);
  if (!parsed) {
    ADD_FAILURE() << "wpctl get-volume printed " << shown.out;
    // The test has already failed here; the caller gets volume 0, not muted.
    return {};
  }
  return *parsed;
}

std::string writeToneWav(const PrivatePipeWire& pw, double hz, double seconds) {
  // Numbers the files of this process, so a second tone does not overwrite a first that may still
  // be playing.
  static int serial = 0;
  const std::string path = pw.scratchDir() + "/tone-" + std::to_string(++serial) + ".wav";
  constexpr std::uint32_t kRate = 48000;
  std::string error;
  auto wav = audio_server::cli::WavWriter::create(path, kRate, 2,
                                                  audio_server::cli::WavWriter::Encoding::pcm16, &error);
  if (!wav) throw std::runtime_error("cannot write " + path + ": " + error);
  // A fraction of a frame is dropped. Half a second gives 24000 frames, which is 48000 samples
  // over the two channels.
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> samples(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, which lies in the 0.3 to
    // 0.4 band hearsOnly accepts. Changing the amplitude means changing that band.
    const auto s = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(f) / kRate));
    samples[2 * f] = samples[2 * f + 1] = s;
  }
  if (!wav->write(samples.data(), samples.size()) || !wav->finish())
    throw std::runtime_error("cannot write " + path);
  return path;
}

bool awaitStreamRunning(const PrivatePipeWire& pw, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each round takes a new dump, as a graph never changes once parsed. The deadline is looked at
  // only between dumps, so the wait can run past it by the length of one dump.
  while (!dumpGraph(pw).streamRunning(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::unique_ptr<BackgroundProcess> startPwPlay(const PrivatePipeWire& pw, const std::string& wav,
                                               const std::string& target) {
  std::vector<std::string> args;
  if (!target.empty()) args = {"--target", target};
  args.push_back(wav);
  auto player = std::make_unique<BackgroundProcess>(programOnPath("pw-play"), args, pw.env());
  // The player is returned even when this fails, so the caller gets a process object and never
  // null.
  EXPECT_TRUE(awaitStreamRunning(pw, player->pid())) << "pw-play's stream never ran";
  return player;
}

namespace {

Recording record(const PrivatePipeWire& pw, const std::string& target, double seconds, bool sinkMonitor) {
  static int serial = 0;
  const std::string path = pw.scratchDir() + "/recording-" + std::to_string(++serial) + ".wav";
  std::vector<std::string> args{"--target", target,       "--format", "s16", "--rate",
                                "48000",    "--channels", "2",        path};
  // Put in front so that the path stays the last argument. The property makes the stream capture
  // what a sink plays; without it the target is recorded as a source.
  if (sinkMonitor) args.insert(args.begin(), {"-P", "{ stream.capture.sink=true }"});
  BackgroundProcess recorder(programOnPath("pw-record"), args, pw.env());
  EXPECT_TRUE(awaitStreamRunning(pw, recorder.pid())) << "pw-record's stream never ran";
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  recorder.signal(SIGINT);
  const auto ended = recorder.wait(10);
  // It ends with status 1 on SIGINT, its file complete.
  EXPECT_TRUE(ended.has_value()) << "pw-record did not end on SIGINT";
  // Read only after the wait, since the recorder is still adding to the file until it ends.
  const WavFile wav = readWav(path);
  return Recording{wav.rate, wav.channels, wav.samples};
}

}  // namespace

Recording recordSink(const PrivatePipeWire& pw, const std::string& sinkName, double seconds) {
  return record(pw, sinkName, seconds, true);
}

Recording recordSource(const PrivatePipeWire& pw, const std::string& sourceName, double seconds) {
  return record(pw, sourceName, seconds, false);
}

GraphSets graphSets(const PipeWireGraph& graph) {
  // Links name their ends by id and may come before those nodes and ports in the dump, so a first
  // pass collects the names and a second one resolves the links.
  std::map<std::string, std::string> nodeNames;
  std::map<std::string, std::string> portNames;
  GraphSets sets;
  for (const Json& object : graph.objects()) {
    const std::string type = object.value("type", "");
    const std::string id = std::to_string(object.value("id", 0));
    if (type == "PipeWire:Interface:Node") {
      nodeNames[id] = nodeProp(object, "node.name");
      // A set holds a name once, so two nodes of the same name count as one.
      sets.nodes.insert(nodeNames[id]);
    } else if (type == "PipeWire:Interface:Port") {
      portNames[id] = nodeProp(object, "port.name");
    }
  }
  for (const Json& object : graph.objects()) {
    if (object.value("type", "") != "PipeWire:Interface:Link") continue;
    const Json& info = object.at("info");
    const auto name = [&](const char* node, const char* port) {
      // An id not met in the first pass gives an empty name, so such a link still appears in the
      // set, with a gap where the name would be.
      return nodeNames[std::to_string(info.value(node, 0))] + ":" +
             portNames[std::to_string(info.value(port, 0))];
    };
    sets.links.insert(name("output-node-id", "output-port-id") + " -> " +
                      name("input-node-id", "input-port-id"));
  }
  return sets;
}

// GoogleTest finds this by argument-dependent lookup and uses it to print both sides of a failed
// comparison.
void PrintTo(const GraphSets& sets, std::ostream* out) {
  *out << "nodes:";
  for (const auto& node : sets.nodes) *out << " " << node;
  *out << "; links:";
  for (const auto& link : sets.links) *out << " " << link;
}

ToneFigures analyseTone(const Recording& recording) {
  ToneFigures figures;
  // Keeps the divisions below from meeting a zero; both figures stay 0.
  if (recording.channels == 0 || recording.rate == 0 || recording.samples.empty()) return figures;
  double energy = 0;
  for (const float s : recording.samples) energy += static_cast<double>(s) * static_cast<double>(s);
  figures.rms = std::sqrt(energy / static_cast<double>(recording.samples.size()));

  // A rising crossing is counted when the signal goes from below -h to above
  // +h. The median period ignores the gaps a loaded machine's dropouts leave.
  constexpr float kHysteresis = 0.01F;
  // Whole frames only; samples of an unfinished last frame are left out of the pitch, though they
  // count in the RMS.
  const std::size_t frames = recording.samples.size() / recording.channels;
  bool below = false;
  std::optional<std::size_t> previous;
  std::vector<std::size_t> periods;
  for (std::size_t f = 0; f < frames; ++f) {
    const float s = recording.samples[f * recording.channels];
    if (s < -kHysteresis) below = true;
    if (below && s > kHysteresis) {
      below = false;
      // The first crossing only sets the starting point, so n crossings give n - 1 periods.
      if (previous) periods.push_back(f - *previous);
      previous = f;
    }
  }
  if (!periods.empty()) {
    // Only the middle element needs its sorted place. Periods of 109, 5000 and 109 frames give
    // 109, which at 48000 Hz is about 440.4 Hz, where their mean would give about 27.6 Hz.
    std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2),
                     periods.end());
    figures.frequency = recording.rate / static_cast<double>(periods[periods.size() / 2]);
  }
  return figures;
}

::testing::AssertionResult silent(const Recording& recording) {
  // An empty recording has RMS 0 and so counts as silent.
  const double rms = analyseTone(recording).rms;
  if (rms < 0.01) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "heard RMS " << rms;
}

::testing::AssertionResult hearsOnly(const Recording& recording, double hz) {
  const auto figures = analyseTone(recording);
  // For 440 Hz the pitch may lie between 431.2 and 448.8. Two half-scale tones of different pitch
  // add up to an RMS of about 0.5, above the upper bound, and silence fails with a frequency of 0.
  if (std::fabs(figures.frequency - hz) < hz * 0.02 && figures.rms > 0.3 && figures.rms < 0.4) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "heard " << figures.frequency << " Hz at RMS " << figures.rms
                                       << ", not " << hz << " Hz alone at about 0.35";
}

}  // namespace testsupport
