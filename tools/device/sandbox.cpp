// SPDX-License-Identifier: ISC
#include "sandbox.h"

#include "files.h"

#include <array>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace tarvpki_device {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view hwcap_variable = "TARVPKI_DEVICE_HWCAP";

std::string hwcap_setting(const Options &options)
{
    if (!options.hwcap)
        return "absent";
    std::array<char, 24> text{};
    std::snprintf(text.data(), text.size(), "0x%lx", *options.hwcap);
    return text.data();
}

void add(std::vector<std::string> &args, std::initializer_list<std::string> more)
{
    args.insert(args.end(), more);
}

}  // namespace

bool device_arguments(const Options &options, const fs::path &temp, const std::vector<Preload> &preloads,
                      int status_fd, std::vector<std::string> &args, std::string &error)
{
    // Its own PID namespace, ended with the tool: whatever the command
    // starts, also in the background, ends when the command does, and no
    // process inside sees or signals the host's.
    add(args, {"bwrap", "--die-with-parent", "--unshare-pid"});
    if (::geteuid() != 0)
        add(args, {"--unshare-user", "--uid", "0", "--gid", "0"});

    // The root is a tmpfs holding the host's top-level folders, files and
    // links, so that mount points the device adds are made in the tmpfs,
    // never on the host.
    add(args, {"--tmpfs", "/"});
    std::error_code code;
    for (fs::directory_iterator entry("/", code), end; !code && entry != end; entry.increment(code)) {
        const std::string name = entry->path().filename().string();
        if (name == "proc" || name == "dev" || name == ".system_info" || name == ".tarvsdk" ||
            name == ".tarvpki-device")
            continue;
        const std::string path = "/" + name;
        if (entry->is_symlink(code)) {
            const fs::path target = fs::read_symlink(entry->path(), code);
            if (!code)
                add(args, {"--symlink", target.string(), path});
        } else if (entry->is_directory(code) || entry->is_regular_file(code)) {
            add(args, {"--bind-try", path, path});
        }
    }
    if (code) {
        error = "cannot list the host's root folder: " + code.message();
        return false;
    }
    add(args, {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/proc/sys/kernel"});

    const fs::path kernel = temp / "kernel";
    if (!make_folder(kernel, error))
        return false;
    const auto kernel_file = [&](const std::string &name, const std::optional<std::string> &text) {
        if (!text)
            return true;
        if (!write_text_file(kernel / name, *text, error))
            return false;
        add(args, {"--ro-bind", (kernel / name).string(), "/proc/sys/kernel/" + name});
        return true;
    };
    if (!kernel_file("tarv_internal_netif_num", options.netif_num))
        return false;
    for (std::size_t i = 0; i < mac_count; ++i) {
        if (!kernel_file("tarv_mac_address" + std::to_string(i + 1), options.macs[i]))
            return false;
    }

    fs::path cpuinfo = temp / "cpuinfo";
    if (options.cpuinfo) {
        cpuinfo = *options.cpuinfo;
        if (!fs::is_regular_file(cpuinfo, code)) {
            error = "--cpuinfo " + cpuinfo.string() + " is not a file";
            return false;
        }
    } else if (!write_text_file(cpuinfo, builtin_cpuinfo(), error)) {
        return false;
    }
    add(args, {"--ro-bind", cpuinfo.string(), "/proc/cpuinfo"});

    const fs::path sdk = temp / "tarvsdk";
    if (!make_folder(sdk, error) ||
        (options.serial && !write_text_file(sdk / "serial_number", *options.serial, error)))
        return false;
    add(args, {"--ro-bind", sdk.string(), "/.tarvsdk"});

    if (options.system_info) {
        // The caller's --state outlives the run; the default one goes with temp.
        const fs::path state = options.state ? *options.state : temp / "system_info";
        if (!make_folder(state, error))
            return false;
        add(args, {options.state_read_only ? "--ro-bind" : "--bind", state.string(), "/.system_info"});
    }
    if (options.syslog)
        add(args, {"--bind", (temp / "log").string(), "/dev/log"});

    add(args, {"--setenv", std::string(hwcap_variable), hwcap_setting(options)});
    for (const auto &[name, value] : options.env) {
        if (name != "LD_PRELOAD" && name != "LD_LIBRARY_PATH")
            add(args, {"--setenv", name, value});
    }
    if (const auto library_path = library_path_variable(options))
        add(args, {"--setenv", "LD_LIBRARY_PATH", *library_path});
    // Folders readable by every user in the device, as the host's library
    // folders are.
    for (const Preload &preload : preloads)
        if (preload.bound())
            add(args, {"--perms", "0755", "--dir", "/.tarvpki-device", "--perms", "0755", "--dir", preload_folder,
                       "--perms", "0755", "--dir", fs::path(preload.device).parent_path().string(), "--ro-bind",
                       preload.host.string(), preload.device});
    add(args, {"--unsetenv", "LD_PRELOAD"});
    add(args, {"--json-status-fd", std::to_string(status_fd)});

    // A shell execs the command, so that a command that cannot be run ends
    // with the shell's 126 or 127 rather than bubblewrap's 1; its messages
    // name the tool. The preloads are the command's alone: the shell is a
    // host program, which cannot load a cross build's preloads for the
    // emulated target.
    add(args, {"--", "/bin/sh", "-c", "export LD_PRELOAD=\"$1\"; shift; exec \"$@\"", "tarvpki-device",
               preload_variable(options, preloads)});
    args.insert(args.end(), options.command.begin(), options.command.end());
    return true;
}

}  // namespace tarvpki_device
