// SPDX-License-Identifier: ISC
// tarvpki-device: runs a command inside a simulated appliance, so that the
// library can be tried on a workstation. A private mount namespace (bubblewrap)
// shows the host's folders, but its own /proc, /dev, Vault folder, SDK serial
// number, kernel interface files, /proc/cpuinfo and, through a preload, its own
// hardware-capability word. The pieces: options (the command line), files
// (the temporary folder), preloads, sandbox (bubblewrap's arguments), run
// (signals and waiting) and syslog_capture.
#include "complain.h"
#include "files.h"
#include "options.h"
#include "preloads.h"
#include "run.h"
#include "sandbox.h"
#include "syslog_capture.h"
#include "version.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tarvpki_device {

namespace {

// A shell's status for a command it does not find.
constexpr int command_not_found = 127;

int run(Options &options)
{
    Signals signals;
    if (!signals.block())
        return setup_failed;
    std::string error;
    if (!find_command(options, options.command.front(), error)) {
        complain(error);
        return command_not_found;
    }
    std::vector<Preload> preloads;
    if (!find_preloads(options, preloads, error)) {
        complain(error);
        return setup_failed;
    }
    TempFolder temp;
    if (!temp.create(error)) {
        complain(error);
        return setup_failed;
    }
    SyslogCapture syslog;
    if (options.syslog && !syslog.open(temp.path() / "log", *options.syslog, error)) {
        complain(error);
        return setup_failed;
    }

    // bubblewrap writes its status to the pipe's write end, the one
    // descriptor it inherits from the tool. The tool reads it between
    // signals, so without blocking.
    std::array<int, 2> pipe_ends{};
    if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0) {
        complain(std::string("cannot create a pipe: ") + std::strerror(errno));
        return setup_failed;
    }
    tarvpki::UniqueFd status_read(pipe_ends[0]);
    tarvpki::UniqueFd status_write(pipe_ends[1]);
    if (::fcntl(status_read.get(), F_SETFL, O_NONBLOCK) != 0 ||
        ::fcntl(status_write.get(), F_SETFD, 0) != 0) {
        complain(std::string("cannot pass the status pipe on: ") + std::strerror(errno));
        return setup_failed;
    }

    std::vector<std::string> args;
    if (!device_arguments(options, temp.path(), preloads, status_write.get(), args, error)) {
        complain(error);
        return setup_failed;
    }
    return run_device(args, signals, std::move(status_read), std::move(status_write),
                      options.syslog ? &syslog : nullptr);
}

}  // namespace

}  // namespace tarvpki_device

int main(int argc, char **argv)
{
    using namespace tarvpki_device;
    Options options;
    switch (parse_options(argc, argv, options)) {
    case Action::help:
        std::fwrite(help_text.data(), 1, help_text.size(), stdout);
        return 0;
    case Action::version:
        tarvpki_tools::print_version("tarvpki-device");
        return 0;
    case Action::print_cpuinfo: {
        const std::string cpuinfo = builtin_cpuinfo();
        std::fwrite(cpuinfo.data(), 1, cpuinfo.size(), stdout);
        return 0;
    }
    case Action::fail:
        return setup_failed;
    case Action::run:
        break;
    }
    return run(options);
}
