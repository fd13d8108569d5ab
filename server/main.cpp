// tavrin-audio-server: the per-user audio server (serve) and its tools (ctl, record, play).
#include <cstdio>
#include <string>
#include <vector>

#include "server/cli/commands.h"
#include "server/model/ctl_verbs.h"
#include "startup/standard_descriptors.h"

namespace {

// The same text serves a call without arguments and a call for help; main prints the verb list
// from ctlVerbsHelp after it.
constexpr const char* kUsage =
    "usage: tavrin-audio-server serve [--socket PATH] [--engine sim|pipewire|auto] [--profile FILE]\n"
    "                                 [--idle-exit SECONDS] [--client-idle SECONDS]\n"
    "       tavrin-audio-server ctl <verb> [--flag value ...] [--socket PATH]\n"
    "       tavrin-audio-server record --uid U [--seconds S] [--out FILE.wav [--bits 32|16]] [--socket "
    "PATH]\n"
    "                                          (float32 on stdout, or a WAV file)\n"
    "       tavrin-audio-server play [--uid U] [--tone HZ] [--seconds S] [--socket PATH]   (float32 from "
    "stdin)\n";

}  // namespace

// Picks the command by the first argument and hands it the remaining ones; a missing or unknown
// command ends with status 2.
int main(int argc, char** argv) {
  // This comes before anything else is opened: a new descriptor takes the lowest free number, so a
  // socket or file could otherwise become 0, 1 or 2 and mix with the audio on stdin and stdout.
  if (!startup::openMissingStandardDescriptors()) return 1;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    // Help that was asked for is a result, on stdout with status 0; a bare call is an error.
    std::FILE* out = args.empty() ? stderr : stdout;
    std::fputs(kUsage, out);
    std::fputs(("ctl verbs:\n" + audio_server::ctlVerbsHelp()).c_str(), out);
    return args.empty() ? 2 : 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "serve") return audio_server::cli::serveCommand(rest);
  if (args[0] == "ctl") return audio_server::cli::ctlCommand(rest);
  if (args[0] == "record") return audio_server::cli::recordCommand(rest);
  if (args[0] == "play") return audio_server::cli::playCommand(rest);
  audio_server::cli::printError("unknown command '" + args[0] + "'");
  return 2;
}
