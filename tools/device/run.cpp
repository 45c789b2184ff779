// SPDX-License-Identifier: ISC
#include "run.h"

#include "complain.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The signals passed on to the command: every one that ends a program by
// default and is not a fault of the program itself (SIGSEGV, SIGABRT and so
// on), and the real-time signals (Signals::block adds those). A signal the
// tool leaves alone would end it before it removes its temporary folder.
constexpr std::array<int, 15> forwarded_signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1,
                                                   SIGUSR2, SIGALRM,   SIGPIPE, SIGVTALRM, SIGPROF,
                                                   SIGXCPU, SIGXFSZ,   SIGIO,   SIGPWR,  SIGSTKFLT};

// The number after "name": in bubblewrap's JSON status, if present.
std::optional<long> status_field(std::string_view status, std::string_view name)
{
    // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "literal" + std::string.
    std::string key = "\"";
    key.append(name).push_back('"');
    std::size_t at = status.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    at = status.find_first_not_of(" \t\n:", at + key.size());
    if (at == std::string_view::npos)
        return std::nullopt;
    long value = 0;
    const auto result = std::from_chars(status.data() + at, status.data() + status.size(), value);
    if (result.ec != std::errc())
        return std::nullopt;
    return value;
}

// Appends what can be read from the non-blocking fd now; open becomes false
// at the end of the file.
void read_available(int fd, std::string &into, bool &open)
{
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0)
            open = false;
        if (got == 0 || errno != EINTR)
            return;
    }
}

}  // namespace

bool Signals::block()
{
    sigemptyset(&handled);
    for (const int signal : forwarded_signals)
        sigaddset(&handled, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&handled, signal);
    sigaddset(&handled, SIGCHLD);
    if (::sigprocmask(SIG_BLOCK, &handled, &previous) == 0)
        fd = Fd(::signalfd(-1, &handled, SFD_CLOEXEC));
    if (!fd)
        complain(std::string("cannot take over signals: ") + std::strerror(errno));
    return static_cast<bool>(fd);
}

int run_device(std::vector<std::string> &args, const Signals &signals, Fd status_read,
               Fd status_write, SyslogCapture *syslog)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attributes, &signals.previous);
    posix_spawnattr_setsigdefault(&attributes, &signals.handled);
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t bwrap = -1;
    const int spawned = ::posix_spawnp(&bwrap, "bwrap", nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    status_write.reset();
    if (spawned != 0) {
        complain(std::string("cannot run bwrap (package bubblewrap): ") + std::strerror(spawned));
        return setup_failed;
    }
    std::string error;
    if (syslog != nullptr && !syslog->start(error)) {
        complain(error);
        ::kill(bwrap, SIGKILL);
        ::waitpid(bwrap, nullptr, 0);
        return setup_failed;
    }

    std::string status;
    bool status_open = true;
    pid_t command = -1;
    int wait_status = 0;
    bool reaped = false;
    while (!reaped) {
        std::array<pollfd, 2> waiting{{{signals.fd.get(), POLLIN, 0},
                                       {status_open ? status_read.get() : -1, POLLIN, 0}}};
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waiting[1].revents != 0) {
            read_available(status_read.get(), status, status_open);
            if (const auto pid = status_field(status, "child-pid"))
                command = static_cast<pid_t>(*pid);
        }
        if ((waiting[0].revents & POLLIN) == 0)
            continue;
        signalfd_siginfo info{};
        if (::read(signals.fd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        if (info.ssi_signo != SIGCHLD) {
            // A terminal's signal reaches the command itself; pass on only
            // what was sent to the tool.
            if (info.ssi_code != SI_KERNEL)
                ::kill(command > 0 ? command : bwrap, static_cast<int>(info.ssi_signo));
            continue;
        }
        reaped = ::waitpid(bwrap, &wait_status, WNOHANG) == bwrap;
    }
    if (!reaped)
        ::waitpid(bwrap, &wait_status, 0);
    if (syslog != nullptr)
        syslog->finish();

    // Whatever bubblewrap wrote is in the pipe now that it has exited.
    if (status_open)
        read_available(status_read.get(), status, status_open);
    if (const auto code = status_field(status, "exit-code"))
        return static_cast<int>(*code);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return setup_failed;
}

