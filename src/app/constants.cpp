/*
 * Holds the command-line help as one literal, which the entry code prints on request or after a
 * missing command.
 */
#include "app/constants.h"

namespace tavrin {

// Adjacent literals are joined with nothing between them, so each line but the last carries its
// own \n; the writer adds the final one. The header's extern declaration gives this const object
// external linkage; without that include it would be private to this unit and users would fail to
// link.
const std::string_view usage =
    "usage: tavrin-audio-helper <command> [options]\n"
    "  start-system  [--aggregate-uid U] [--aggregate-name N] [--tap-uuid UUID] [--pid N]...\n"
    "                [--mute unmuted|muted|muted-when-tapped] [--exclusive true|false]\n"
    "                [--private 0|1] [--autostart 0|1 (needs --private 1)]\n"
    "  status | stop [--aggregate-uid U] [--tap-uuid UUID]\n"
    "  tap-mute --mute unmuted|muted-when-tapped [--tap-uuid UUID]\n"
    "  list-processes | list-devices\n"
    "  set-default-output --uid U\n"
    "  set-nominal-rate --uid U --rate R\n"
    "  get-mute --uid U\n"
    "  set-mute --uid U [--on 0|1] [--volume 0..1 (always applied when given)]\n"
    "  watch [--seconds N] [--aggregate-uid U] [--tap-uuid UUID]\n"
    "  guard --parent-pid N [--mic] [--aggregate-uid U] [--tap-uuid UUID]\n"
    "  tap-processes --pid N... [--mic] [--aggregate-uid U] [--tap-uuid UUID]\n"
    "  relay --mic [--rate 24000] [--mute muted|unmuted|muted-when-tapped] [--mono 0|1]\n"
    "        [--prebuffer-ms 120] [--pre-silence-ms 200] [--nominal-rate R] [--ring-ms 2000]\n"
    "        [--stats-s 5] [--adopt 0|1] [--cleanup 0|1]\n"
    "        (PCM16 mono on stdin at real time; line-JSON events on stdout)";

}  // namespace tavrin
