// SPDX-License-Identifier: ISC
#include "run.h"

#include "complain.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tarvpki_device {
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

// The command runs under bubblewrap's init, the first process of its PID
// namespace ("child-pid" in the status), which ignores every signal it has
// no handler for: a signal goes to the init's first child, the command.
// 0 while the init has not started it yet; -1 when the kernel does not list
// children, so that nothing can be passed on.
pid_t command_under(pid_t init)
{
    const std::string path = "/proc/" + std::to_string(init) + "/task/" + std::to_string(init) + "/children";
    const tarvpki::UniqueFd list(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!list)
        return -1;
    std::array<char, 32> text{};
    const ssize_t got = ::read(list.get(), text.data(), text.size() - 1);
    pid_t pid = 0;
    if (got > 0)
        std::from_chars(text.data(), text.data() + got, pid);
    return pid;
}

// Passes a signal on; false when it must wait for the command to start.
bool pass_on(pid_t bwrap, pid_t init, int signal)
{
    // Before bubblewrap has started the namespace, or where the kernel does
    // not list children, the signal ends bubblewrap and the namespace with it.
    const pid_t command = init > 0 ? command_under(init) : -1;
    if (command == 0)
        return false;
    ::kill(command > 0 ? command : bwrap, signal);
    return true;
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
        fd = tarvpki::UniqueFd(::signalfd(-1, &handled, SFD_CLOEXEC));
    if (!fd)
        complain(std::string("cannot take over signals: ") + std::strerror(errno));
    return static_cast<bool>(fd);
}

int run_device(std::vector<std::string> &args, const Signals &signals, tarvpki::UniqueFd status_read,
               tarvpki::UniqueFd status_write, SyslogCapture *syslog)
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
    status_write.close();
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
    pid_t init = -1;
    // Readable once the namespace's init, and with it every process inside, has ended.
    tarvpki::UniqueFd init_end{-1};
    std::vector<int> waiting_signals;  // for a command that is not started yet
    int wait_status = 0;
    bool reaped = false;
    while (!reaped) {
        std::array<pollfd, 2> waiting{{{signals.fd.get(), POLLIN, 0},
                                       {status_open ? status_read.get() : -1, POLLIN, 0}}};
        constexpr int retry_ms = 10;
        if (::poll(waiting.data(), waiting.size(), waiting_signals.empty() ? -1 : retry_ms) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waiting[1].revents != 0) {
            read_available(status_read.get(), status, status_open);
            if (const auto pid = status_field(status, "child-pid"); pid && init <= 0) {
                init = static_cast<pid_t>(*pid);
                init_end = tarvpki::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, init, 0)));
            }
        }
        while (!waiting_signals.empty() && pass_on(bwrap, init, waiting_signals.front()))
            waiting_signals.erase(waiting_signals.begin());
        if ((waiting[0].revents & POLLIN) == 0)
            continue;
        signalfd_siginfo info{};
        if (::read(signals.fd.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        if (info.ssi_signo != SIGCHLD) {
            // A terminal's signal reaches the command itself; pass on only
            // what was sent to the tool.
            const int signal = static_cast<int>(info.ssi_signo);
            if (info.ssi_code != SI_KERNEL && (!waiting_signals.empty() || !pass_on(bwrap, init, signal)))
                waiting_signals.push_back(signal);
            continue;
        }
        reaped = ::waitpid(bwrap, &wait_status, WNOHANG) == bwrap;
    }
    if (!reaped)
        ::waitpid(bwrap, &wait_status, 0);
    // bubblewrap exits with the command's status while its init may still
    // be ending the namespace: the device is over once nothing inside runs.
    if (init_end) {
        pollfd ended{init_end.get(), POLLIN, 0};
        constexpr int namespace_end_ms = 10000;
        ::poll(&ended, 1, namespace_end_ms);
    }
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

}  // namespace tarvpki_device
