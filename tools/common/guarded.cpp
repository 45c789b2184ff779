// SPDX-License-Identifier: ISC
#include "guarded.h"

#include <cerrno>
#include <cstring>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace tarvpki_tools {

// Shuts off the ways this process's memory could reach a core dump and then brings up libsodium,
// stopping at the first step that fails and returning its reason, or an empty string.
std::string guard_process()
{
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0)
        return std::string("cannot turn core dumps off (RLIMIT_CORE): ") + std::strerror(errno);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return std::string("cannot turn core dumps off (PR_SET_DUMPABLE): ") + std::strerror(errno);
    if (sodium_init() < 0)
        return "libsodium cannot be initialised";
    return {};
}

}  // namespace tarvpki_tools
