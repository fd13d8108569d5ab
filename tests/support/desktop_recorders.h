#pragma once
// The recorders desktop applications are built on, each picking a source by
// its node name as a user picks it in the application: PulseAudio clients
// through pipewire-pulse (parecord, ffmpeg), GStreamer's pipewiresrc, ALSA
// through pipewire-alsa (arecord) and PipeWire's own pw-record. Each writes
// raw 16-bit stereo at 48 kHz, so one reader judges them all.

#include <memory>
#include <string>
#include <vector>

#include "support/background_process.h"
#include "support/pipewire_tools.h"
#include "support/private_pipewire.h"

namespace testsupport {

enum class DesktopRecorder { parecord, ffmpeg, gstreamer, arecord, pwRecord };

const char* nameOf(DesktopRecorder recorder);
const std::vector<DesktopRecorder>& everyDesktopRecorder();

// A recorder left running on the source, its stream running.
class RunningRecorder {
 public:
  RunningRecorder(const PrivatePipeWire& pw, DesktopRecorder recorder, const std::string& source);
  pid_t pid() const { return process_->pid(); }
  // Ends it as a user would (SIGINT), unless it has ended by itself, and reads what it wrote.
  Recording finish();
  // Whether it had ended before finish() (a recorder may end when its source fails).
  bool endedByItself() const { return endedByItself_; }
  // What it wrote to its standard error (after finish()).
  const std::string& errors() const { return errors_; }
  // Its exit status once ended (after finish()); -1 when it died by a signal.
  int exitCode() const { return exitCode_; }

 private:
  std::string path_;
  std::unique_ptr<BackgroundProcess> process_;
  std::string errors_;
  int exitCode_ = -1;
  bool endedByItself_ = false;
};

// Records the source with the recorder for the time given, counted from when its stream runs.
Recording recordWith(const PrivatePipeWire& pw, DesktopRecorder recorder, const std::string& source,
                     double seconds);

}  // namespace testsupport
