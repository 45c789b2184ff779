// SPDX-License-Identifier: ISC
// Commands that inject failures into the calls the library makes, from the
// moment they are given, through the fault preload (libtarvfault.so, which
// the run must preload; tarvfault.h names its calls and actions):
//
//   fault:CALL:NTH:ACTION   the NTH call of CALL from now (1 = the next, 0 =
//                           every call) fails with errno ACTION (a name such
//                           as EIO, or a number), or is cut short (SHORT),
//                           paused (PAUSE) or killed (KILL); none only
//                           restarts CALL's count
//   calls:CALL              how many calls of CALL were seen since its fault
//                           command or the last clear
//   clear                   stop every injected failure, counts from 0
#include "probe.h"

#include <tarvfault.h>

#include <string>

namespace probe {
namespace {

const tarvfault_control &control(const Command &command)
{
    static tarvfault_control found{};
    static const bool preloaded = tarvfault_find(&found) != 0;
    if (!preloaded)
        usage_error(command, "libtarvfault.so is not preloaded");
    return found;
}

void fault(State &, const Command &command)
{
    if (command.args.size() != 3)
        usage_error(command, "needs CALL:NTH:ACTION");
    const std::string entry = command.args[0] + ":" + command.args[1] + ":" + command.args[2];
    if (control(command).arm(entry.c_str()) != 0)
        usage_error(command, "the fault preload cannot arm this");
    emit(command, "rc=0");
}

void calls(State &, const Command &command)
{
    if (command.args.size() != 1)
        usage_error(command, "needs CALL");
    emit(command, "calls=" + std::to_string(control(command).calls(command.args[0].c_str())));
}

void clear(State &, const Command &command)
{
    control(command).clear();
    emit(command, "done=1");
}

}  // namespace

const std::vector<Entry> fault_commands = {{"fault", fault}, {"calls", calls}, {"clear", clear}};

}  // namespace probe
