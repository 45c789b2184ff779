// SPDX-License-Identifier: ISC
// Commands that inject failures into the calls the library makes, from the
// moment they are given: libfiu points (open, read, write, fsync, close,
// rename, fopen, getdelim, mmap: run under fiu_posix_preload.so) and the
// project's own preload (fstat, chown, chmod, rename, read, write, openat: run under
// libtarvfault.so, which also takes SHORT and PAUSE in place of the errno).
//
//   fiu:POINT:NTH:ERRNO     fail the NTH call from now (1 = the next, 0 = every
//                           call) of the libfiu point POINT with errno ERRNO
//   fault:CALL:NTH:ERRNO    the same for a call of the project's preload
//   calls:NAME              how many calls of the point or call were seen
//   clear                   stop every injected failure
#include "probe.h"

#include <tarvfault.h>

#include <fiu-control.h>
#include <fiu.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>

namespace probe {
namespace {

struct PointCounter {
    unsigned long calls = 0;
    unsigned long fail_at = 0;  // 0: every call
    int error = 0;
};

std::map<std::string, PointCounter> &points()
{
    static std::map<std::string, PointCounter> table;
    return table;
}

int decide(const char *name, int *, void **failinfo, unsigned *)
{
    PointCounter &point = points()[name];
    ++point.calls;
    if (point.error == 0)
        return 0;
    if (point.fail_at != 0 && point.calls != point.fail_at)
        return 0;
    *failinfo = reinterpret_cast<void *>(static_cast<std::intptr_t>(point.error));
    return 1;
}

int errno_named(const Command &command, const std::string &name)
{
    static const std::map<std::string, int> names = {
        {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"ENOMEM", ENOMEM}, {"EPERM", EPERM},
        {"EACCES", EACCES}, {"EINTR", EINTR}, {"EROFS", EROFS}, {"EDQUOT", EDQUOT}, {"none", 0},
        // Only for the project's preload: a short count, or a pause before the call.
        {"SHORT", TARVFAULT_SHORT}, {"PAUSE", TARVFAULT_PAUSE},
    };
    const auto found = names.find(name);
    if (found == names.end())
        usage_error(command, "unknown errno name");
    return found->second;
}

template <typename F>
F own_preload(const char *symbol)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, symbol));
}

void fiu_point(State &, const Command &command)
{
    if (command.args.size() != 3)
        usage_error(command, "needs POINT:NTH:ERRNO");
    static bool initialised = false;
    if (!initialised) {
        fiu_init(0);
        initialised = true;
    }
    PointCounter &point = points()[command.args[0]];
    point = PointCounter{0, std::stoul(command.args[1]), errno_named(command, command.args[2])};
    const int rc = fiu_enable_external(command.args[0].c_str(), 1,
                                       reinterpret_cast<void *>(static_cast<std::intptr_t>(point.error)), 0, decide);
    emit(command, "rc=" + std::to_string(rc));
}

void own_fault(State &, const Command &command)
{
    if (command.args.size() != 3)
        usage_error(command, "needs CALL:NTH:ERRNO");
    auto set = own_preload<int (*)(const char *, unsigned, int)>("tarvfault_set");
    if (set == nullptr)
        usage_error(command, "libtarvfault.so is not preloaded");
    const int rc = set(command.args[0].c_str(), static_cast<unsigned>(std::stoul(command.args[1])),
                       errno_named(command, command.args[2]));
    emit(command, "rc=" + std::to_string(rc));
}

void calls(State &, const Command &command)
{
    if (command.args.size() != 1)
        usage_error(command, "needs NAME");
    const std::string &name = command.args[0];
    unsigned long seen = 0;
    if (name.find('/') != std::string::npos) {
        seen = points()[name].calls;
    } else if (auto count = own_preload<unsigned long (*)(const char *)>("tarvfault_calls")) {
        seen = count(name.c_str());
    } else {
        usage_error(command, "libtarvfault.so is not preloaded");
    }
    emit(command, "calls=" + std::to_string(seen));
}

void clear(State &, const Command &command)
{
    for (auto &[name, point] : points()) {
        point.error = 0;
        fiu_disable(name.c_str());
    }
    if (auto own_clear = own_preload<void (*)()>("tarvfault_clear"))
        own_clear();
    emit(command, "done=1");
}

}  // namespace

const std::vector<Entry> fault_commands = {
    {"fiu", fiu_point}, {"fault", own_fault}, {"calls", calls}, {"clear", clear},
};

}  // namespace probe
