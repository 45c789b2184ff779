// SPDX-License-Identifier: ISC
// The device tool's one way of saying what went wrong: a line on stderr.
#pragma once

#include <cstdio>
#include <string>

namespace tarvpki_device {

// The tool's status when the device cannot be set up (or its command line
// is wrong), apart from the statuses of the command it runs.
inline constexpr int setup_failed = 125;

inline void complain(const std::string &message)
{
    std::fprintf(stderr, "tarvpki-device: %s\n", message.c_str());
}

}  // namespace tarvpki_device
