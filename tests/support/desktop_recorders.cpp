/*
 * Starts a command-line recorder on a named source, waits for its stream to run, then stops it and
 * turns what it wrote into float samples. commandFor builds the arguments, RunningRecorder owns
 * the process and the output path, and finish() picks a reader by the path's ending. Headerless
 * output goes through readRaw, which relies on the format the arguments asked for, while
 * pw-record's output goes through readWav.
 */
#include "support/desktop_recorders.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/wav_file.h"

namespace testsupport {

namespace {

// Raw output carries no header, so readRaw stamps these on its result. They must agree with the
// rate and channel count spelled out in commandFor's arguments.
constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;

struct Command {
  std::string program;
  std::vector<std::string> args;
};

Command commandFor(DesktopRecorder recorder, const std::string& source, const std::string& path) {
  switch (recorder) {
    case DesktopRecorder::parecord:
      return {"parecord",
              // As an interactive application asks: parecord's default fragment holds two seconds back.
              {"--device=" + source, "--latency-msec=20", "--rate=48000", "--channels=2", "--format=s16le",
               "--raw", path}};
    case DesktopRecorder::ffmpeg:
      return {"ffmpeg",
              {"-nostdin", "-loglevel", "error", "-f", "pulse", "-sample_rate", "48000", "-channels", "2",
               "-i", source, "-f", "s16le", "-y", path}};
    case DesktopRecorder::gstreamer:
      return {
          "gst-launch-1.0",
          {"-q", "-e", "pipewiresrc", "target-object=" + source, "!", "audioconvert", "!", "audioresample",
           "!", "audio/x-raw,format=S16LE,rate=48000,channels=2", "!", "filesink", "location=" + path}};
    case DesktopRecorder::arecord:
      return {"arecord",
              {"-q", "-D", "pipewire:NODE=" + source, "-f", "S16_LE", "-r", "48000", "-c", "2", "-t", "raw",
               path}};
    // The suffix is added here and again to path_ in the constructor, and the two must match or
    // finish() looks for a file nobody wrote.
    case DesktopRecorder::pwRecord:
      return {"pw-record",
              {"--target", source, "--format", "s16", "--rate", "48000", "--channels", "2", path + ".wav"}};
  }
  return {};
}

// A file that cannot be opened reads as no bytes and gives a recording without samples, not an
// error.
Recording readRaw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Recording recording{kRate, kChannels, {}};
  recording.samples.reserve(bytes.size() / 2);
  // Needs both bytes of a sample, so an odd byte at the end is dropped: 5 bytes give 2 samples.
  for (std::size_t at = 0; at + 1 < bytes.size(); at += 2) {
    // Low byte first. Going through unsigned char keeps a byte of 0x80 or more from spreading its
    // sign over the other half: 0x00 0x80 becomes 0x8000, which is -32768 and then -1.0 below.
    const auto sample =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at])) |
                                  static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
    recording.samples.push_back(static_cast<float>(sample) / 32768.0F);
  }
  return recording;
}

}  // namespace

const char* nameOf(DesktopRecorder recorder) {
  switch (recorder) {
    case DesktopRecorder::parecord:
      return "parecord";
    case DesktopRecorder::ffmpeg:
      return "ffmpeg";
    case DesktopRecorder::gstreamer:
      return "gstreamer";
    case DesktopRecorder::arecord:
      return "arecord";
    case DesktopRecorder::pwRecord:
      return "pw-record";
  }
  return "?";
}

const std::vector<DesktopRecorder>& everyDesktopRecorder() {
  // Kept by hand: a recorder added to the enum is not run by callers of this list until it is
  // added here too.
  static const std::vector<DesktopRecorder> all{DesktopRecorder::parecord, DesktopRecorder::ffmpeg,
                                                DesktopRecorder::gstreamer, DesktopRecorder::arecord,
                                                DesktopRecorder::pwRecord};
  return all;
}

RunningRecorder::RunningRecorder(const PrivatePipeWire& pw, DesktopRecorder recorder,
                                 const std::string& source) {
  // Counts over every recorder this process starts, so two of the same kind in one scratch
  // directory get separate files, such as parecord-1.raw and parecord-2.raw.
  static int serial = 0;
  path_ = pw.scratchDir() + "/" + nameOf(recorder) + "-" + std::to_string(++serial) + ".raw";
  const Command command = commandFor(recorder, source, path_);
  process_ = std::make_unique<BackgroundProcess>(programOnPath(command.program), command.args, pw.env());
  // Must follow commandFor, which adds the suffix itself; done earlier, the recorder would be
  // given a name ending in .wav.wav.
  if (recorder == DesktopRecorder::pwRecord) path_ += ".wav";
  EXPECT_TRUE(awaitStreamRunning(pw, process_->pid())) << nameOf(recorder) << "'s stream never ran";
}

Recording RunningRecorder::finish() {
  // A short wait first, so that a recorder already ending by itself is noted as such and is not
  // sent a signal.
  auto ended = process_->wait(0.3);
  endedByItself_ = ended.has_value();
  if (!ended) {
    process_->signal(SIGINT);
    ended = process_->wait(10);
  }
  EXPECT_TRUE(ended.has_value()) << "the recorder did not end on SIGINT";
  if (ended) {
    errors_ = ended->err;
    // A recorder that never ended skips this block, so it also shows -1, with errors_ left empty.
    exitCode_ = ended->termSignal != 0 ? -1 : ended->exitCode;
  }
  if (path_.ends_with(".wav")) {
    const WavFile wav = readWav(path_);
    return Recording{wav.rate, wav.channels, wav.samples};
  }
  return readRaw(path_);
}

Recording recordWith(const PrivatePipeWire& pw, DesktopRecorder recorder, const std::string& source,
                     double seconds) {
  RunningRecorder running(pw, recorder, source);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return running.finish();
}

}  // namespace testsupport
