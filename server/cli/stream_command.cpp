// `record` and `play`: a stream on one device of the simulated audio system.
//   record --uid U [--seconds S] [--out FILE.wav [--bits 32|16]]
//                                           raw float32 interleaved on stdout, or a WAV file
//   play [--uid U] [--tone HZ] [--seconds S]  raw float32 interleaved from stdin, or a tone
// The stream's format goes to standard error as one JSON line, and so does
// the reason when the server ends the stream or goes away (status 1).
// SIGTERM and SIGINT end a recording with status 0, its WAV file finished.
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>
#include <variant>

#include "jsonl/json_line.h"
#include "server/cli/commands.h"
#include "server/cli/wav_writer.h"
#include "server/protocol/call_codecs.h"
#include "server/protocol/channel.h"
#include "server/protocol/unix_socket.h"
#include "server/vocabulary.h"

namespace audio_server::cli {

namespace {

using nlohmann::json;

// Unset options matter later: without uid a player gets device 0, without seconds there is no
// frame limit, and without tone or out the audio goes through standard input or output.
struct StreamOptions {
  std::optional<std::string> socket;
  std::optional<std::string> uid;
  std::optional<double> seconds;
  std::optional<double> tone;
  std::optional<std::string> out;
  WavWriter::Encoding encoding = WavWriter::Encoding::float32;
};

// Takes a whole, positive, finite number: "2.5" gives 2.5, "2.5s" fails because from_chars stops
// before the end, and "0", "-1", "inf" and "nan" fail the last two tests.
std::optional<double> number(const std::string& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
    return std::nullopt;
  }
  return value;
}

bool parse(const std::vector<std::string>& args, bool play, StreamOptions& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Each flag takes a value, so a flag standing last fails here; the ++i below steps over the
    // value, and a repeated flag keeps its last one.
    if (i + 1 >= args.size()) return false;
    const std::string& flag = args[i];
    const std::string& value = args[++i];
    if (flag == "--socket") {
      options.socket = value;
    } else if (flag == "--uid") {
      options.uid = value;
    } else if (flag == "--seconds") {
      if (!(options.seconds = number(value))) return false;
    } else if (flag == "--tone" && play) {
      if (!(options.tone = number(value))) return false;
    } else if (flag == "--out" && !play && !value.empty()) {
      options.out = value;
    } else if (flag == "--bits" && !play && (value == "32" || value == "16")) {
      options.encoding = value == "32" ? WavWriter::Encoding::float32 : WavWriter::Encoding::pcm16;
    } else {
      return false;
    }
  }
  return play || options.uid.has_value();
}

// The first device with the UID, through `ctl state`.
std::optional<AudioObjectID> deviceNamed(wire::Channel& channel, const std::string& uid) {
  wire::Request request;
  request.call = wire::Call::ctl;
  request.data = wire::encodeJson(json{{"verb", "state"}});
  std::vector<wire::Notification> notices;
  const auto response = channel.call(request, notices);
  if (!response || response->status != 0) return std::nullopt;
  auto state = wire::decodeJson(response->data);
  if (!state || !state->is_object()) return std::nullopt;
  // The non-const operator[] turns a missing "devices" key into null, and looping over null does
  // nothing, so such a state ends as no device found.
  for (const auto& device : (*state)["devices"]) {
    if (device["uid"] == uid) return device["id"].get<AudioObjectID>();
  }
  return std::nullopt;
}

// Finds the device and asks for the stream on the same channel. It prints the reason for a failure
// itself, so open() adds no message.
std::optional<wire::StreamGrant> start(wire::Channel& channel, const StreamOptions& options, bool play) {
  AudioObjectID device = 0;
  if (options.uid) {
    const auto found = deviceNamed(channel, *options.uid);
    if (!found) {
      printError("no device with uid '" + *options.uid + "'");
      return std::nullopt;
    }
    device = *found;
  }
  wire::Request request;
  request.call = wire::Call::startStream;
  request.object = device;
  request.data = wire::encodeStreamKind(play ? StreamKind::play : StreamKind::record);
  std::vector<wire::Notification> notices;
  const auto response = channel.call(request, notices);
  const auto grant = response && response->status == 0 ? wire::decodeGrant(response->data) : std::nullopt;
  if (!grant) {
    printError("the device cannot " + std::string(play ? "play" : "record") + " (status " +
               std::to_string(response ? response->status : 0) + ")");
    return std::nullopt;
  }
  const std::string line = jsonl::jsonLine(json{{"event", play ? "playing" : "recording"},
                                                {"sample_rate", grant->sampleRate},
                                                {"channels", grant->channels}}) +
                           "\n";
  [[maybe_unused]] const auto written = ::write(2, line.data(), line.size());
  return grant;
}

// A pipe may hand over less than asked, so this reads on; end of input or an error before size
// bytes gives false.
bool readFully(int fd, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Owns the connection while the stream runs; both commands count frames down as audio passes.
// UINT64_MAX serves as no limit: at 48000 frames a second it would last millions of years.
struct OpenStream {
  std::unique_ptr<wire::Channel> channel;
  wire::StreamGrant grant;
  StreamOptions options;
  std::uint64_t frames = UINT64_MAX;  // to go
};

// Parses, connects and starts the stream; the exit status when that fails.
std::variant<OpenStream, int> open(const std::vector<std::string>& args, bool play) {
  OpenStream stream;
  if (!parse(args, play, stream.options)) {
    printError(
        play ? "usage: tavrin-audio-server play [--uid U] [--tone HZ] [--seconds S] [--socket PATH]"
             : "usage: tavrin-audio-server record --uid U [--seconds S] [--out FILE.wav [--bits 32|16]] "
               "[--socket PATH]");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, a write to a reader that has gone returns an error the loops can handle,
  // instead of killing the process before its WAV file is finished.
  stream.channel = connectToServer(stream.options.socket);
  if (!stream.channel) return 1;
  const auto grant = start(*stream.channel, stream.options, play);
  if (!grant) return 1;
  stream.grant = *grant;
  if (stream.options.seconds) {
    // Converted only now because the rate comes with the grant: 1.5 s at 44100 Hz is 66150 frames.
    // Less than half a frame rounds to 0, and the command's loop then never runs.
    stream.frames = static_cast<std::uint64_t>(std::llround(*stream.options.seconds * grant->sampleRate));
  }
  return stream;
}

// The stream's end as the server or the connection told it; status 1.
int ended(const std::optional<std::string>& body) {
  const auto end = body ? wire::decodeStreamEnd(*body) : std::nullopt;
  if (!end) {
    printError("the audio system went away");
  } else if (end->status == kAudioHardwareBadDeviceError) {
    printError("the audio system ended the stream: the device went away or died ('!dev')");
  } else if (end->status == kAudioFormatUnsupportedDataFormatError) {
    printError("the audio system ended the stream: the device changed its rate or stream layout ('fmt?')");
  } else {
    printError("the audio system ended the stream (status " + std::to_string(end->status) + ")");
  }
  return 1;
}

// After a failed send: the streamEnd the server may have sent before hanging up.
std::optional<std::string> lastWord(wire::Channel& channel) {
  std::vector<wire::Notification> notices;
  // Render requests queued ahead of the streamEnd are skipped; the loop ends when no frame is left
  // to take.
  while (auto body = channel.nextStreamFrame(false, notices)) {
    if (wire::frameType(*body) == wire::FrameType::streamEnd) return body;
  }
  return std::nullopt;
}

enum class Written { all, closed, stopped };

// Waits for room with the stop signals in view, then writes at most PIPE_BUF
// bytes, which a pipe with room takes without blocking: a reader that stops
// reading cannot keep a stop signal from ending the recording.
Written writeAll(int fd, const char* data, std::size_t size, int signals) {
  while (size > 0) {
    pollfd waits[2] = {{fd, POLLOUT, 0}, {signals, POLLIN, 0}};
    if (::poll(waits, signals >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return Written::closed;
    }
    // Looked at before the room in the pipe, so a stop wins when both are ready, and the rest of
    // this block is dropped.
    if (signals >= 0 && (waits[1].revents & POLLIN) != 0) return Written::stopped;
    if ((waits[0].revents & (POLLERR | POLLNVAL)) != 0) return Written::closed;
    // With PIPE_BUF at 4096, as on Linux, 1024 stereo float frames (8192 bytes) take at least two
    // rounds, with a look at the signals before each.
    const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Written::closed;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Written::all;
}

// SIGTERM and SIGINT as a descriptor, so a recording can finish its file.
int stopSignals() {
  // Both signals must be blocked, or their default action would kill the process before the
  // descriptor could report them. signalfd returns -1 on failure, and the polls then leave the
  // descriptor out.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace

int recordCommand(const std::vector<std::string>& args) {
  // Done before open(), so a signal that comes while connecting stays pending until the recording
  // first looks at the descriptor.
  const int signals = stopSignals();
  auto opened = open(args, false);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  OpenStream& stream = std::get<OpenStream>(opened);
  const auto& channel = stream.channel;
  const wire::StreamGrant& grant = stream.grant;
  std::unique_ptr<WavWriter> wav;
  if (stream.options.out) {
    std::string error;
    // Created after the grant, because the header needs the granted rate and channel count; a
    // failed start therefore leaves no file behind.
    wav = WavWriter::create(*stream.options.out, static_cast<std::uint32_t>(std::lround(grant.sampleRate)),
                            grant.channels, stream.options.encoding, &error);
    if (!wav) {
      printError(error);
      return 1;
    }
  }
  int status = 0;
  std::uint64_t& left = stream.frames;
  std::vector<wire::Notification> notices;
  while (left > 0) {
    // Does not wait: frames already received are used up first, and only when none is left does
    // the loop poll the connection and the signals together.
    const auto body = channel->nextStreamFrame(false, notices);
    if (!body) {
      if (channel->broken()) {
        status = ended(std::nullopt);
        break;
      }
      pollfd waits[2] = {{channel->fd(), POLLIN, 0}, {signals, POLLIN, 0}};
      if (::poll(waits, signals >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
      if (signals >= 0 && (waits[1].revents & POLLIN) != 0) break;  // stopped: status 0
      continue;
    }
    if (wire::frameType(*body) == wire::FrameType::streamEnd) {
      status = ended(body);
      break;
    }
    const auto frame = wire::decodeAudio(*body);
    if (!frame || frame->stream != grant.stream) continue;
    // The last frame is cut to what is left: 960 stereo samples are 480 frames, so with left at
    // 100 only 200 samples are written.
    const std::uint64_t frames = std::min<std::uint64_t>(frame->samples.size() / grant.channels, left);
    const std::size_t count = frames * grant.channels;
    if (wav) {
      if (!wav->write(frame->samples.data(), count)) {
        printError("cannot write " + *stream.options.out + " (full or failing)");
        status = 1;
        break;
      }
    } else if (writeAll(1, reinterpret_cast<const char*>(frame->samples.data()), count * sizeof(float),
                        signals) != Written::all) {
      break;  // stopped (status 0), or nobody reads any more
    }
    left -= frames;
  }
  // Reached from every break above, so a recording that was stopped, or whose stream ended early,
  // still gets its real sizes.
  if (wav && !wav->finish()) {
    printError("cannot finish " + *stream.options.out);
    status = 1;
  }
  return status;
}

// The server sets the pace: each render request names a sample time and a number of frames, and
// one audio frame with that sample time answers it.
int playCommand(const std::vector<std::string>& args) {
  auto opened = open(args, true);
  if (const int* status = std::get_if<int>(&opened)) return *status;
  OpenStream& stream = std::get<OpenStream>(opened);
  const auto& channel = stream.channel;
  const wire::StreamGrant& grant = stream.grant;
  std::uint64_t& left = stream.frames;
  // Counts the tone's own frames rather than using sampleTime, so the sine goes on without a jump
  // even if sample times skip.
  std::uint64_t position = 0;
  std::vector<wire::Notification> notices;
  while (left > 0) {
    const auto body = channel->nextStreamFrame(true, notices);
    if (!body || wire::frameType(*body) == wire::FrameType::streamEnd) return ended(body);
    const auto request = wire::decodeRender(*body);
    if (!request || request->stream != grant.stream) continue;
    const std::uint32_t frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(request->frames, left));
    wire::AudioFrame frame{grant.stream, request->sampleTime,
                           std::vector<float>(static_cast<std::size_t>(frames) * grant.channels, 0.0F)};
    if (stream.options.tone) {
      for (std::uint32_t f = 0; f < frames; ++f, ++position) {
        // At 48000 Hz a 1000 Hz tone repeats every 48 frames; frame 12 is a quarter cycle and
        // gives the peak, 0.5. Each channel gets the same sample.
        const double t = static_cast<double>(position) / grant.sampleRate;
        const auto sample =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * *stream.options.tone * t));
        for (std::uint32_t c = 0; c < grant.channels; ++c) frame.samples[f * grant.channels + c] = sample;
      }
    } else if (!readFully(0, reinterpret_cast<char*>(frame.samples.data()),
                          frame.samples.size() * sizeof(float))) {
      // A period that the input fills only in part is dropped too, as readFully() then returns
      // false.
      break;  // end of input
    }
    std::string bytes;
    wire::encode(frame, bytes);
    // A failed send may mean that the server ended the stream; lastWord() looks for its reason
    // before the loss of the connection is reported.
    if (!wire::sendAll(channel->fd(), bytes)) return ended(lastWord(*channel));
    left -= frames;
  }
  // Let the audio already handed over play out before leaving.
  ::usleep(50000);
  return 0;
}

}  // namespace audio_server::cli
