// server_random_clients --socket PATH [--seconds N] [--clients K] [--seed S]
//
// Many clients at once sending random calls to a server: well-formed calls on
// real and made-up objects, ctl verbs with arguments of every JSON type and
// size, streams with audio of any length, listeners, and frames that are
// malformed on purpose; each client hangs up at a random moment, sometimes in
// the middle of a frame. A prober checks the whole time that the server still
// answers. Prints what was sent and what came back as one JSON line; exits 1
// when the server stopped answering.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hal/audio_codes.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/channel.h"
#include "server/protocol/unix_socket.h"
#include "server/protocol/wire.h"

using namespace hal;  // NOLINT(google-build-using-namespace)

namespace {

using nlohmann::json;
using audio_server::wire::Call;
using Clock = std::chrono::steady_clock;

// One instance is shared by all client threads and the prober. Atomics make the increments safe to
// mix, but the counters are not updated as a group, so they add up only after the threads are
// joined.
struct Counters {
  std::atomic<long> connections{0};
  std::atomic<long> calls{0};
  std::atomic<long> answers{0};
  // A subset of answers: those with a status other than 0. With random input these are normal and
  // no sign of trouble.
  std::atomic<long> errorAnswers{0};
  // Counted in calls as well. The prober's pings appear in neither.
  std::atomic<long> ctlCalls{0};
  std::atomic<long> audioFrames{0};
  std::atomic<long> malformed{0};
  std::atomic<long> droppedByServer{0};  // connection ended while we waited for an answer
  std::atomic<long> abruptHangups{0};
  std::atomic<long> probes{0};
  std::atomic<long> probeFailures{0};
};

// The source of all random choices of one client. The engine has no lock, so each thread needs its
// own instance.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // Gives 0 to n - 1. n must be at least 1, since n - 1 wraps around for 0; callers that may have
  // an empty range pass size + 1.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(engine_()); }
  // Any byte value can occur, zeros included, so the result is neither a C string nor valid UTF-8
  // in general.
  std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(engine_());
    return s;
  }
  // Returns a reference into the list, which must not be empty and has to live as long as the
  // reference is used.
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

 private:
  std::mt19937_64 engine_;
};

const std::vector<std::uint32_t> kSelectors = {kAudioHardwarePropertyDefaultOutputDevice,
                                               kAudioHardwarePropertyDefaultInputDevice,
                                               kAudioHardwarePropertyDevices,
                                               kAudioHardwarePropertyProcessObjectList,
                                               kAudioHardwarePropertyTapList,
                                               kAudioHardwarePropertyTranslatePIDToProcessObject,
                                               kAudioDevicePropertyDeviceUID,
                                               kAudioObjectPropertyName,
                                               kAudioDevicePropertyNominalSampleRate,
                                               kAudioDevicePropertyStreamConfiguration,
                                               kAudioDevicePropertyMute,
                                               kAudioDevicePropertyVolumeScalar,
                                               kAudioDevicePropertyDeviceIsAlive,
                                               kAudioDevicePropertyDeviceIsRunningSomewhere,
                                               kAudioProcessPropertyPID,
                                               kAudioProcessPropertyBundleID,
                                               kAudioProcessPropertyIsRunning,
                                               kAudioProcessPropertyIsRunningOutput,
                                               kAudioTapPropertyUID,
                                               kAudioTapPropertyDescription,
                                               kAudioTapPropertyFormat,
                                               0x2a2a2a2a,
                                               0};
// The valid scopes are mixed with the smallest and the largest 32-bit value.
const std::vector<std::uint32_t> kScopes = {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
                                            kAudioObjectPropertyScopeOutput, 0, 0xffffffff};
const std::vector<std::string> kVerbs = {
    "state",         "ping",      "add-process", "remove-process", "add-device", "remove-device",
    "remove-object", "set-alive", "set-running", "set-default",    "set-rate",   "add-tap",
    "add-aggregate", "fail",      "notify",      "clear-faults",   "bogus"};
// The arguments of all verbs share one pool, so a verb often receives keys that belong to another.
const std::vector<std::string> kKeys = {
    "pid",     "bundleID",  "running", "output",       "uid",          "name",    "in",
    "out",     "rate",      "mute",    "volume",       "alive",        "id",      "outputId",
    "inputId", "uuid",      "uidText", "exclusive",    "mono",         "private", "processes",
    "taps",    "autostart", "call",    "status",       "selector",     "object",  "times",
    "short",   "scope",     "element", "muteSettable", "muteBehavior", "noValue", "ignore"};
// Taps, aggregates and plain ctl values all draw from these few entries, so clients often refer to
// a tap that another client has made or removed.
const std::vector<std::string> kUuids = {"B7D2A4C1-3E5F-4A6B-9C8D-1F2E3A4B5C6D",
                                         "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913", "not-a-uuid"};
const std::vector<std::string> kCalls = {"get",
                                         "get_size",
                                         "set",
                                         "has",
                                         "settable",
                                         "get_string",
                                         "create_tap",
                                         "destroy_tap",
                                         "create_aggregate",
                                         "destroy_aggregate",
                                         "add_listener",
                                         "translate_pid"};

// A random JSON value. Arrays and objects are possible only at depths 0 and 1; from depth 2 on the
// draw stops at case 8, so the recursion ends.
json randomValue(Random& r, int depth = 0) {
  switch (r.below(depth > 1 ? 9 : 11)) {
    case 0:
      return json(static_cast<std::int64_t>(r.below(40)));
    case 1:
      // Reaches down to about -6.4 billion, well outside 32 bits. The cast comes before the
      // multiplication, so the product itself does not overflow.
      return json(-static_cast<std::int64_t>(r.below(1U << 31)) * 3);
    case 2:
      // Widened to 64 bits first, so that a shift by up to 32 is defined. The values range from 0
      // to nearly 2^64.
      return json(static_cast<std::uint64_t>(r.u32()) << r.below(33));
    case 3:
      // The exponent runs from -1000 to 999: finite as a double, but often far too large or too
      // small for a float.
      return json(std::ldexp(1.0, static_cast<int>(r.below(2000)) - 1000) * (r.chance(0.5) ? -1 : 1));
    case 4:
      return json(r.chance(0.5));
    case 5:
      return json(r.pick(kUuids));
    case 6:
      return json(std::string(r.chance(0.5) ? "" : "dev#"));
    case 7:
      return json(r.pick(kCalls));
    case 8:
      return json(nullptr);
    case 9: {
      json a = json::array();
      for (std::uint64_t i = r.below(4); i > 0; --i) a.push_back(randomValue(r, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      // A key can be drawn twice; the later value then replaces the earlier one and the object
      // ends up smaller.
      for (std::uint64_t i = r.below(3); i > 0; --i) o[r.pick(kKeys)] = randomValue(r, depth + 1);
      return o;
    }
  }
}

// A ctl verb with random arguments; sometimes text that is not UTF-8, or not JSON.
std::string randomCtl(Random& r) {
  json request = {{"verb", r.pick(kVerbs)}};
  // None of the keys in kKeys is "verb", so the arguments cannot overwrite the verb chosen above.
  for (std::uint64_t i = r.below(5); i > 0; --i) request[r.pick(kKeys)] = randomValue(r);
  std::string text = request.dump();
  // The raw bytes go into the finished text because dump() throws on a string that is not valid
  // UTF-8.
  if (r.chance(0.05)) text.insert(r.below(text.size() + 1), r.bytes(1 + r.below(3)));
  // Cuts the text at any point, which may leave nothing at all.
  if (r.chance(0.02)) text.resize(r.below(text.size() + 1));
  return text;
}

// Four out of five IDs lie between 0 and 23. With so few values, clients keep touching the same
// objects, also while another client removes them.
AudioObjectID randomObject(Random& r) {
  if (r.chance(0.8)) return static_cast<AudioObjectID>(r.below(24));
  return r.u32();
}

// Fills in every field at random, then gives the calls with a known payload something of the right
// shape, so that they get past decoding and reach the code behind it.
audio_server::wire::Request randomRequest(Random& r) {
  audio_server::wire::Request q;
  // Draws from 1 to kLastCall, which relies on the call numbers being consecutive from 1.
  q.call = static_cast<Call>(1 + r.below(static_cast<std::uint64_t>(audio_server::wire::kLastCall)));
  q.object = randomObject(r);
  q.address = {r.pick(kSelectors), r.pick(kScopes), static_cast<std::uint32_t>(r.below(4))};
  q.room = r.chance(0.9) ? static_cast<std::uint32_t>(r.below(4096)) : r.u32();
  if (r.chance(0.2)) q.qualifier = r.bytes(r.below(12));
  switch (q.call) {
    case Call::set:
      // pick refers into a temporary list here; that works because the list lives until the end of
      // the full expression.
      q.data = r.bytes(r.pick(std::vector<std::size_t>{0, 4, 8, 3, 64}));
      break;
    case Call::ctl:
      q.data = randomCtl(r);
      break;
    case Call::startStream:
      // A one-byte payload with the value 0, 1 or 2.
      q.data = std::string(1, static_cast<char>(r.below(3)));
      break;
    case Call::createTap:
    case Call::setTapDescription:
      q.data = json{{"uuid", r.pick(kUuids)},     {"name", "t"},
                    {"exclusive", r.chance(0.5)}, {"processes", json::array({randomObject(r)})},
                    {"mono", r.chance(0.5)},      {"muteBehavior", static_cast<int>(r.below(4))}}
                   .dump();
      break;
    case Call::createAggregate:
      // Only three UIDs exist, agg0 to agg2, so different clients collide on them. The tap inside
      // may be unknown to the server or be no UUID at all.
      q.data = json{{"uid", "agg" + std::to_string(r.below(3))},
                    {"taps", json::array({{{"uid", r.pick(kUuids)}}})},
                    {"tapautostart", r.below(2)}}
                   .dump();
      break;
    default:
      // The other calls usually go out without data; one in five carries up to 15 bytes of noise.
      if (r.chance(0.2)) q.data = r.bytes(r.below(16));
  }
  return q;
}

// Bytes that are not a valid frame, or frames that lie about themselves.
std::string malformedFrame(Random& r) {
  // The five kinds are equally likely. A frame begins with a 4-byte length that does not count
  // itself, and several cases below tamper with it.
  switch (r.below(5)) {
    case 0:
      return r.bytes(1 + r.below(64));
    case 1: {  // a length over the limit
      // Exceeds the limit by 1 to 1000 bytes, while at most 15 bytes follow. The server has to
      // judge the length itself rather than wait for the body.
      const auto length = static_cast<std::uint32_t>(audio_server::wire::kMaxBody + 1 + r.below(1000));
      return std::string(reinterpret_cast<const char*>(&length), 4) + r.bytes(r.below(16));
    }
    case 2: {  // a request cut short inside its body
      std::string frame;
      audio_server::wire::encode(randomRequest(r), frame);
      // Takes 1 to 4 bytes off the body and writes the shorter length into the header. A body of
      // 40 bytes, for example, is announced and sent as 36 to 39. The frame is complete as a
      // frame; only the request inside it ends early.
      const std::uint32_t length = static_cast<std::uint32_t>(frame.size() - 4 - 1 - r.below(4));
      std::memcpy(frame.data(), &length, 4);
      return frame.substr(0, 4 + length);
    }
    case 3: {  // a frame of a type only the server sends
      std::string frame;
      audio_server::wire::encode(audio_server::wire::Notification{r.u32()}, frame);
      return frame;
    }
    default: {  // a wrong version byte
      std::string frame;
      audio_server::wire::encode(randomRequest(r), frame);
      // The version byte sits at offset 5, after the four length bytes and one more. The values
      // written are 2 to 201.
      frame[5] = static_cast<char>(2 + r.below(200));
      return frame;
    }
  }
}

// Waits for the answer to seq, taking whatever else comes; false when the connection ended.
bool awaitAnswer(audio_server::wire::Channel& channel, audio_server::wire::Request request, Counters& counters) {
  // Notifications may arrive ahead of the answer. They are collected because call() needs
  // somewhere to put them, and then dropped.
  std::vector<audio_server::wire::Notification> notices;
  const auto answer = channel.call(std::move(request), notices);
  // No answer means that the connection ended or that the receive timeout set by the caller ran
  // out.
  if (!answer) {
    ++counters.droppedByServer;
    return false;
  }
  ++counters.answers;
  if (answer->status != 0) ++counters.errorAnswers;
  return true;
}

// Each pass of the outer loop is one connection, and the inner loop runs up to 200 actions on it:
// 55% calls, 30% audio, 10% listeners, 3% malformed frames and 2% frames cut short. The last two
// kinds end the connection, as does a lost answer or a failed send of audio.
void runClient(const std::string& path, std::uint64_t seed, Clock::time_point end, Counters& counters) {
  Random r(seed);
  while (Clock::now() < end) {
    const int fd = audio_server::wire::connectUnix(path);
    // A refused connection is retried after a short pause and counted nowhere; noticing an
    // unreachable server is the prober's task.
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ++counters.connections;
    // A server that stops answering shows as a dropped call, not as a hang.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The channel reads and writes on fd from here on. Audio and broken frames are still sent on
    // the raw fd, one whole frame at a time and from this same thread, so they do not mix with a
    // call.
    audio_server::wire::Channel channel(fd);
    // Streams granted on this connection. A stopped one stays in the list, so later audio and
    // stops can also name streams that have already ended.
    std::vector<std::uint32_t> streams;
    bool alive = true;
    for (std::uint64_t left = 1 + r.below(200); alive && left > 0 && Clock::now() < end; --left) {
      const std::uint64_t what = r.below(100);
      if (what < 55) {
        auto request = randomRequest(r);
        if (request.call == Call::ctl) ++counters.ctlCalls;
        // A random object would rarely match a stream, so most stops are pointed at one of our own
        // when there is any.
        if (request.call == Call::stopStream && !streams.empty() && r.chance(0.7))
          request.object = r.pick(streams);
        ++counters.calls;
        const bool start = request.call == Call::startStream;
        std::vector<audio_server::wire::Notification> notices;
        // awaitAnswer does not hand the answer on, and the grant of a started stream has to be
        // read from its data, so the counting is done here.
        const auto answer = channel.call(request, notices);
        if (!answer) {
          ++counters.droppedByServer;
          alive = false;
        } else {
          ++counters.answers;
          if (answer->status != 0) ++counters.errorAnswers;
          if (start && answer->status == 0) {
            if (const auto grant = audio_server::wire::decodeGrant(answer->data)) streams.push_back(grant->stream);
          }
        }
      } else if (what < 85) {
        // Audio of any length for a stream of ours or not, placed anywhere.
        const std::uint32_t stream = !streams.empty() && r.chance(0.8) ? r.pick(streams) : r.u32() % 64;
        // One time in ten there are no samples; otherwise up to 1999, with values from -1.0 to
        // 0.999.
        std::vector<float> samples(r.chance(0.1) ? 0 : r.below(2000));
        for (auto& s : samples) s = static_cast<float>(r.below(2000)) / 1000.0F - 1.0F;
        // A NaN is put first because it would spread through any sum the server forms with it.
        if (!samples.empty() && r.chance(0.05)) samples[0] = std::numeric_limits<float>::quiet_NaN();
        // Mostly a position below 2^20; otherwise a multiple of 2^32, far beyond what 32 bits can
        // hold.
        const std::uint64_t when =
            r.chance(0.7) ? r.below(1U << 20) : (static_cast<std::uint64_t>(r.u32()) << 32);
        std::string frame;
        audio_server::wire::encodeAudio(stream, when, samples.data(), samples.size(), frame);
        // An odd byte count is not a whole number of samples.
        if (r.chance(0.05)) {
          // The length is rewritten after the extra byte is added, so the frame boundary stays
          // right and only the sample count is off. Without that, the byte would be read as the
          // start of the next frame.
          frame.push_back('\0');
          const auto length = static_cast<std::uint32_t>(frame.size() - 4);
          std::memcpy(frame.data(), &length, 4);
        }
        ++counters.audioFrames;
        alive = audio_server::wire::sendAll(fd, frame);
        std::vector<audio_server::wire::Notification> notices;
        // Takes in frames until none is left, so that what the server sends does not pile up
        // unread. The loop needs no body because reading is all it does.
        while (alive && channel.nextStreamFrame(false, notices)) {
        }
      } else if (what < 95) {
        audio_server::wire::Request listen;
        listen.call = Call::addListener;
        listen.object = randomObject(r);
        listen.address = {r.pick(kSelectors), r.pick(kScopes), 0};
        ++counters.calls;
        // The connection keeps its listeners from here on, so notifications can turn up during any
        // later call.
        alive = awaitAnswer(channel, listen, counters);
      } else if (what < 98) {
        ++counters.malformed;
        audio_server::wire::sendAll(fd, malformedFrame(r));
        alive = false;  // the server may hang up; start over
      } else {
        // Gone in the middle of a frame.
        std::string frame;
        audio_server::wire::encode(randomRequest(r), frame);
        // Sends from 0 to size - 1 bytes, so the frame is never complete.
        audio_server::wire::sendAll(fd, frame.substr(0, r.below(frame.size())));
        ++counters.abruptHangups;
        alive = false;
      }
    }
  }
}

// Checks about twice a second that the server still takes a new connection and answers a ping.
// Each probe connects afresh, so a stuck client connection cannot hide a server that no longer
// accepts, or the other way round. The end is tested only between probes, so the last one can run
// past it.
void runProber(const std::string& path, Clock::time_point end, Counters& counters) {
  while (Clock::now() < end) {
    const int fd = audio_server::wire::connectUnix(path);
    // Stays false when the connection fails, so an unreachable server counts as a failed probe
    // just like a missing answer or an error status.
    bool ok = false;
    if (fd >= 0) {
      // Twice the clients' limit: under load a client may give up on a call while a probe still
      // passes.
      timeval timeout{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      audio_server::wire::Channel channel(fd);
      audio_server::wire::Request ping;
      ping.call = Call::ctl;
      ping.data = R"({"verb":"ping"})";
      std::vector<audio_server::wire::Notification> notices;
      const auto answer = channel.call(ping, notices);
      ok = answer && answer->status == 0;
    }
    ++counters.probes;
    if (!ok) ++counters.probeFailures;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace

// Starts the clients and the prober, waits for all of them, prints the report and turns the probe
// results into the exit status: 0 when the server held, 1 when it did not, 2 for a missing socket
// path.
int main(int argc, char** argv) {
  std::string path;
  double seconds = 10;
  int clients = 16;
  std::uint64_t seed = 1;
  // Arguments are read in pairs, and i + 1 < argc keeps the value in range. An unknown flag is
  // skipped with its value, and a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--socket") path = argv[i + 1];
    if (flag == "--seconds") seconds = std::stod(argv[i + 1]);
    if (flag == "--clients") clients = std::stoi(argv[i + 1]);
    if (flag == "--seed") seed = std::stoull(argv[i + 1]);
  }
  if (path.empty()) {
    std::fputs("usage: server_random_clients --socket PATH [--seconds N] [--clients K] [--seed S]\n", stderr);
    return 2;
  }
  Counters counters;
  // The detour over a double duration allows fractions of a second, such as --seconds 0.5, before
  // the cast to the clock's whole ticks.
  const auto end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // Seed 1 gives the 16 default clients the seeds 1000 to 1015, and seed 2 starts at 2000, so
    // runs do not overlap below 1000 clients. Counters goes by std::ref because a thread copies
    // its arguments and atomics cannot be copied.
    threads.emplace_back(runClient, path, seed * 1000 + static_cast<std::uint64_t>(i), end,
                         std::ref(counters));
  }
  threads.emplace_back(runProber, path, end, std::ref(counters));
  // Has to come before the report: it makes the counters final, and it ends the threads before the
  // counters they refer to go away.
  for (auto& t : threads) t.join();

  const json report = {{"seconds", seconds},
                       {"clients", clients},
                       {"seed", seed},
                       {"connections", counters.connections.load()},
                       {"calls", counters.calls.load()},
                       {"ctl_calls", counters.ctlCalls.load()},
                       {"answers", counters.answers.load()},
                       {"error_answers", counters.errorAnswers.load()},
                       {"audio_frames", counters.audioFrames.load()},
                       {"malformed_frames", counters.malformed.load()},
                       {"abrupt_hangups", counters.abruptHangups.load()},
                       {"dropped_by_server", counters.droppedByServer.load()},
                       {"probes", counters.probes.load()},
                       {"probe_failures", counters.probeFailures.load()}};
  std::cout << report.dump() << "\n";
  // The final word: does it still answer?
  const int fd = audio_server::wire::connectUnix(path);
  // One failed probe during the run is enough for status 1, as is a connection refused now that
  // the load is over. Dropped calls are reported above but do not affect the status.
  if (fd < 0 || counters.probeFailures.load() > 0) return 1;
  ::close(fd);
  return 0;
}
