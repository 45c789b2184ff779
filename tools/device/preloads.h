// The libraries preloaded in the device's command: the capability-word
// preload, then the --preload libraries, each bound read-only at a fixed
// path inside the device (/.tarvpki-device/preload/N/NAME, the file's own
// name where it has no character LD_PRELOAD splits at), so that no host
// path (one with spaces, say) ever goes into LD_PRELOAD.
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
};

// Finds the run's preloads; a bare name such as libtarvfault.so is first
// looked for among the device's own preloads (beside the tool, or in
// ../lib/tarvpki from it). false: error says why.
bool find_preloads(const Options &options, std::vector<Preload> &preloads, std::string &error);

// LD_PRELOAD for the command: the preloads in order, then what the caller's
// environment or --env held.
std::string preload_variable(const Options &options, const std::vector<Preload> &preloads);
