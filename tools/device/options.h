// SPDX-License-Identifier: ISC
// What the device shows and runs, from the tool's command line.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvpki_device {

inline constexpr std::size_t mac_count = 4;

struct Options {
    std::optional<std::filesystem::path> state;
    bool system_info = true;
    bool state_read_only = false;  // /.system_info bound read-only, as a read-only mount shows it
    std::optional<std::string> serial;
    std::optional<std::string> netif_num;
    std::array<std::optional<std::string>, mac_count> macs;
    std::optional<std::filesystem::path> cpuinfo;
    std::optional<unsigned long> hwcap;  // none: absent
    std::optional<std::filesystem::path> syslog;
    std::vector<std::string> preloads;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> command;

    Options();  // the defaults: the identifiers of a device fresh from the factory
};

enum class Action { run, help, version, print_cpuinfo, fail };

// Parses the options (getopt_long, stopping at the command); fail after the
// reason was printed.
Action parse_options(int argc, char **argv, Options &options);

// The text of --help.
extern const std::string_view help_text;

// The built-in /proc/cpuinfo of a 2-core ARM-style CPU.
std::string builtin_cpuinfo();

}  // namespace tarvpki_device
