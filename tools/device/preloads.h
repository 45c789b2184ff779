// SPDX-License-Identifier: ISC
// The libraries preloaded in the device's command: the capability-word
// preload, then the --preload libraries. One whose path holds a character
// that LD_PRELOAD splits at (an install path with spaces, say) is bound
// read-only inside the device at /.tarvpki-device/preload/N/NAME, and
// LD_PRELOAD names it there.
#pragma once

#include "options.h"

#include <filesystem>
#include <string>
#include <vector>

// Where the device shows the preloads.
inline constexpr const char *preload_folder = "/.tarvpki-device/preload";

struct Preload {
    std::filesystem::path host;  // empty: a bare name left to the dynamic loader's search
    std::string device;          // what LD_PRELOAD names in the device
    bool bound() const { return !host.empty() && device != host.string(); }
};

// Finds the run's preloads; a bare name such as libtarvfault.so is first
// looked for among the device's own preloads (beside the tool, or in
// ../lib/tarvpki from it). false: error says why.
bool find_preloads(const Options &options, std::vector<Preload> &preloads, std::string &error);

// LD_PRELOAD for the command: the preloads in order, then what the caller's
// environment or --env held.
std::string preload_variable(const Options &options, const std::vector<Preload> &preloads);
