// SPDX-License-Identifier: ISC
#include "preloads.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view hwcap_preload = "libtarvhwcap.so";
// Where the preloads lie relative to the tool: beside it in the build tree,
// in lib/tarvpki/ beside bin/ when installed.
constexpr std::array<std::string_view, 2> preload_folders = {".", "../lib/tarvpki"};

std::optional<fs::path> own_preload(std::string_view name)
{
    std::error_code error;
    const fs::path tool = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    for (const auto folder : preload_folders) {
        const fs::path candidate = (tool.parent_path() / folder / name).lexically_normal();
        if (fs::is_regular_file(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

// Where the command loads the nth preload from: its host path where
// LD_PRELOAD can carry it (a cross build's emulator then finds the target's
// library of that path in its sysroot); else a path inside the device, its
// file name with the characters LD_PRELOAD splits at replaced, in a folder
// of its number, where the preload is bound.
std::string device_name(std::size_t n, const fs::path &host)
{
    if (host.string().find_first_of(": ") == std::string::npos)
        return host.string();
    std::string name = host.filename().string();
    for (char &c : name)
        if (c == ':' || c == ' ')
            c = '_';
    return std::string(preload_folder) + "/" + std::to_string(n) + "/" + name;
}

}  // namespace

bool find_preloads(const Options &options, std::vector<Preload> &preloads, std::string &error)
{
    const auto hwcap = own_preload(hwcap_preload);
    if (!hwcap) {
        error = "cannot find " + std::string(hwcap_preload) + " beside the tool or in ../lib/tarvpki from it";
        return false;
    }
    preloads = {{*hwcap, device_name(0, *hwcap)}};
    for (const auto &library : options.preloads) {
        fs::path host;
        if (library.find('/') == std::string::npos) {
            const auto own = own_preload(library);
            if (!own) {
                if (library.find_first_of(": ") != std::string::npos) {
                    error = "cannot preload \"" + library + "\": LD_PRELOAD splits names at ':' and ' '";
                    return false;
                }
                preloads.push_back({{}, library});  // the dynamic loader searches for it
                continue;
            }
            host = *own;
        } else {
            std::error_code code;
            host = fs::absolute(library, code);
            if (code || !fs::is_regular_file(host, code)) {
                error = "--preload " + library + " is not a file";
                return false;
            }
        }
        preloads.push_back({host, device_name(preloads.size(), host)});
    }
    return true;
}

std::string preload_variable(const Options &options, const std::vector<Preload> &preloads)
{
    std::optional<std::string> further;
    if (const char *inherited = std::getenv("LD_PRELOAD"))
        further = inherited;
    for (const auto &[name, value] : options.env)
        if (name == "LD_PRELOAD")
            further = value;
    std::string variable;
    for (const Preload &preload : preloads)
        variable += (variable.empty() ? "" : ":") + preload.device;
    if (further && !further->empty())
        variable += ":" + *further;
    return variable;
}
