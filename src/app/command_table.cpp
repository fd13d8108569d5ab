/*
 * Maps each command name to a function taking the parsed options, so the entry code can look a
 * command up before running it. A lookup runs nothing itself.
 */
#include "app/command_table.h"

#include <array>
#include <string_view>

#include "app/json_line.h"
#include "devices/device_commands.h"
#include "monitor/monitor_commands.h"
#include "relay/relay_command.h"
#include "taps/tap_commands.h"

namespace tavrin {

namespace {

struct Command {
  std::string_view name;
  CommandFunction run;
};

// Lambdas without captures convert to the plain function pointer, which lets an entry ignore the
// options or emit a returned value. The size must match the list: a larger one would leave entries
// with an empty name and a null function.
constexpr std::array<Command, 14> kCommands{{
    {"start-system", cmdStartSystem},
    {"status", [](const Options& o) { emit(statusDict(o)); }},
    {"stop", cmdStop},
    {"tap-mute", cmdTapMute},
    {"list-processes", [](const Options&) { cmdListProcesses(); }},
    {"list-devices", [](const Options&) { cmdListDevices(); }},
    {"set-default-output", cmdSetDefaultOutput},
    {"set-nominal-rate", cmdSetNominalRate},
    {"get-mute", [](const Options& o) { emit(muteDict(requireDevice(o))); }},
    {"set-mute", cmdSetMute},
    {"watch", cmdWatch},
    {"guard", [](const Options& o) { cmdGuard(o); }},
    {"tap-processes", cmdTapProcesses},
    {"relay", [](const Options& o) { cmdRelay(o); }},
}};

}  // namespace

CommandFunction findCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return command.run;
  }
  return nullptr;
}

}  // namespace tavrin
