// SPDX-License-Identifier: ISC
#include "preloads.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace tarvpki_device {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view hwcap_preload = "libtarvhwcap.so";
// Where the capability-word preload lies relative to the tool: beside it in
// the build tree, in lib/tarvpki/ beside bin/ when installed.
constexpr std::array<std::string_view, 2> preload_folders = {".", "../lib/tarvpki"};

// The folder the tool runs from.
std::optional<fs::path> tool_folder()
{
    std::error_code error;
    const fs::path tool = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return tool.parent_path();
}

std::optional<fs::path> own_preload(std::string_view name)
{
    const auto tool = tool_folder();
    if (!tool)
        return std::nullopt;
    std::error_code error;
    for (const auto folder : preload_folders) {
        const fs::path candidate = (*tool / folder / name).lexically_normal();
        if (fs::is_regular_file(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

// The value of the environment variable `name` in the device: --env's last,
// else the tool's own.
std::optional<std::string> device_variable(const Options &options, std::string_view name)
{
    std::optional<std::string> value;
    if (const char *inherited = std::getenv(std::string(name).c_str()))
        value = inherited;
    for (const auto &[variable, given] : options.env)
        if (variable == name)
            value = given;
    return value;
}

// An executable regular file at path.
bool executable(const fs::path &path)
{
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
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
        if (library.find('/') == std::string::npos) {
            if (library.find_first_of(": ") != std::string::npos) {
                error = "cannot preload \"" + library + "\": LD_PRELOAD splits names at ':' and ' '";
                return false;
            }
            preloads.push_back({{}, library});  // the dynamic loader searches for it
            continue;
        }
        std::error_code code;
        const fs::path host = fs::absolute(library, code);
        if (code || !fs::is_regular_file(host, code)) {
            error = "--preload " + library + " is not a file";
            return false;
        }
        preloads.push_back({host, device_name(preloads.size(), host)});
    }
    return true;
}

std::string preload_variable(const Options &options, const std::vector<Preload> &preloads)
{
    const std::optional<std::string> further = device_variable(options, "LD_PRELOAD");
    std::string variable;
    for (const Preload &preload : preloads)
        variable += (variable.empty() ? "" : ":") + preload.device;
    if (further && !further->empty())
        variable += ":" + *further;
    return variable;
}

std::optional<std::string> library_path_variable(const Options &options)
{
    std::optional<std::string> path = device_variable(options, "LD_LIBRARY_PATH");
    const auto tool = tool_folder();
    if (!tool)
        return path;
    const fs::path own = (*tool / TARVPKI_DEVICE_LIBDIR).lexically_normal();
    std::error_code error;
    // LD_LIBRARY_PATH cannot name a folder whose path holds its separators.
    if (!fs::is_regular_file(own / "libtarvpki.so.6", error) || own.string().find_first_of(":;") != std::string::npos)
        return path;
    return path && !path->empty() ? *path + ":" + own.string() : own.string();
}

bool find_command(const Options &options, std::string &program, std::string &error)
{
    if (program.find('/') != std::string::npos)
        return true;
    const std::string path = device_variable(options, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        // An empty entry is the working folder, as for execvp.
        const fs::path folder = end > start ? fs::path(path.substr(start, end - start)) : fs::path(".");
        if (executable(folder / program))
            return true;  // the shell in the device finds it the same way
        start = end + 1;
    }
    const auto tool = tool_folder();
    if (tool && executable(*tool / program)) {
        program = (*tool / program).string();
        return true;
    }
    error = program + ": not found on PATH, nor beside tarvpki-device";
    return false;
}

}  // namespace tarvpki_device
