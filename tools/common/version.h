// SPDX-License-Identifier: ISC
// The line every tool prints for --version: its name and the library's
// version from the public header, the version's one home.
#pragma once

#include <tarvpki.h>

#include <cstdio>

namespace tarvpki_tools {

inline void print_version(const char *program)
{
    std::printf("%s %d.%d.%d\n", program, TARVPKI_VERSION_MAJOR, TARVPKI_VERSION_MINOR, TARVPKI_VERSION_PATCH);
}

}  // namespace tarvpki_tools
