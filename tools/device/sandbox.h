// SPDX-License-Identifier: ISC
// The bubblewrap command line of a run: the device's root, /proc, /dev and
// the files it shows, written into the tool's temporary folder.
#pragma once

#include "options.h"
#include "preloads.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tarvpki_device {

// Writes the files the device shows under temp and gives the bubblewrap
// arguments that mount them and run the command, which reports its status
// on status_fd. false: error says why.
bool device_arguments(const Options &options, const std::filesystem::path &temp,
                      const std::vector<Preload> &preloads, int status_fd, std::vector<std::string> &args,
                      std::string &error);

}  // namespace tarvpki_device
