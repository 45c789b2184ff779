// SPDX-License-Identifier: ISC
// What the device's command loads and runs, found from the tool's own
// install where the caller does not say: the libraries preloaded (the
// capability-word preload, then the --preload libraries), the library folder
// and the command itself. One whose path holds a character
// that LD_PRELOAD splits at (an install path with spaces, say) is bound
// read-only inside the device at /.tarvpki-device/preload/N/NAME, and
// LD_PRELOAD names it there.
#pragma once

#include "options.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvpki_device {

// Where the device shows the preloads.
inline constexpr const char *preload_folder = "/.tarvpki-device/preload";

struct Preload {
    std::filesystem::path host;  // empty: a bare name left to the dynamic loader's search
    std::string device;          // what LD_PRELOAD names in the device
    bool bound() const { return !host.empty() && device != host.string(); }
};

// Finds the run's preloads: the capability-word preload beside the tool, or
// in ../lib/tarvpki from it, then the --preload libraries, a bare name left
// to the dynamic loader's search. false: error says why.
bool find_preloads(const Options &options, std::vector<Preload> &preloads, std::string &error);

// LD_PRELOAD for the command: the preloads in order, then what the caller's
// environment or --env held.
std::string preload_variable(const Options &options, const std::vector<Preload> &preloads);

// LD_LIBRARY_PATH for the command: what the caller's environment or --env
// held, then the library folder of the tool's own install when it holds
// libtarvpki.so.6 (so an installed device runs programs built against its
// install untold); nullopt when there is neither.
std::optional<std::string> library_path_variable(const Options &options);

// Checks that the command can be found: a bare name on the device's PATH
// (--env's, else the tool's own), else beside the tool, where program
// becomes that file's path. false: error says why.
bool find_command(const Options &options, std::string &program, std::string &error);

}  // namespace tarvpki_device
