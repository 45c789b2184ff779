// SPDX-License-Identifier: ISC
// Commands for the reliability tests: what a call left open, and several
// processes flushing one Vault at once. (A process killed in the middle of a
// call is the fault preload's KILL: fault_commands.cpp.)
//
//   fds                    the open descriptors, comma-separated, sorted
//   soak:WORKERS:SECONDS   WORKERS child processes, each for SECONDS and
//                          then until it has flushed once: tarvpki_init,
//                          deactivate, activate under a UUID of its own
//                          (worker, round), flush, free; prints the flushes
//                          that succeeded, those refused because the Vault
//                          held another identity (68), the loads and flushes
//                          that failed because another process held the
//                          lock past the wait (63 and 64 with EWOULDBLOCK),
//                          and the calls that failed otherwise
#include "probe.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace probe {
namespace {

void fds(State &, const Command &command)
{
    DIR *folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        usage_error(command, "cannot list /proc/self/fd");
    std::vector<int> open;
    while (const dirent *entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && std::stoi(name) != dirfd(folder))
            open.push_back(std::stoi(name));
    }
    closedir(folder);
    std::sort(open.begin(), open.end());
    std::string list;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "literal" + std::string.
    for (const int fd : open) {
        if (!list.empty())
            list += ',';
        list += std::to_string(fd);
    }
    emit(command, "fds=" + list);
}

// The UUID text of a soak worker's round, and the peer keys that go with it:
// the UUID's 16 bytes twice, and the same inverted, so that a record whose
// UUID and keys came from different flushes shows.
std::string soak_uuid(unsigned worker, unsigned long round)
{
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012lx", worker + 1, round + 1);
    return text;
}

std::vector<unsigned char> soak_key(const std::string &uuid, unsigned char mask)
{
    std::string digits;
    for (const char c : uuid)
        if (c != '-')
            digits.push_back(c);
    std::vector<unsigned char> key = unhex(digits + digits);
    for (auto &b : key)
        b ^= mask;
    return key;
}

// Whether a call that failed with `code` failed for another process's lock
// held past the wait: the code a lock wait gives, with the errno the header
// documents for that cause.
bool lock_wait(int code, int wait_code, int cause) { return code == wait_code && cause == EWOULDBLOCK; }

// One worker's rounds; the exit status is 0 when no call failed but for a
// held lock. Past its time the worker goes on until it has flushed once,
// so that every worker flushes however the machine schedules them (once
// the others are done, nothing holds the lock).
[[noreturn]] void soak_worker(unsigned worker, std::chrono::steady_clock::time_point until)
{
    unsigned long flushes = 0, conflicts = 0, lock_waits = 0, failures = 0;
    for (unsigned long round = 0; std::chrono::steady_clock::now() < until || (flushes == 0 && failures == 0);
         ++round) {
        errno = 0;
        tarvpki_ctx *ctx = tarvpki_init();
        const int load_cause = errno;
        if (ctx == nullptr || ctx->error != 0) {
            ++(ctx != nullptr && lock_wait(ctx->error, VAULT_E_OPEN, load_cause) ? lock_waits : failures);
            tarvpki_free(ctx);
            continue;
        }
        const std::string uuid = soak_uuid(worker, round);
        const auto box = soak_key(uuid, 0x00), sign = soak_key(uuid, 0xff);
        if (tarvpki_deactivate(ctx) != 1 || tarvpki_activate(ctx, uuid.c_str(), box.data(), sign.data()) != 1) {
            ++failures;
        } else {
            errno = 0;
            const int rc = tarvpki_flush(ctx);
            const int store_cause = errno;
            if (rc == 1)
                ++flushes;
            else if (ctx->error == VAULT_E_CONFLICT)
                ++conflicts;
            else
                ++(lock_wait(ctx->error, VAULT_E_CREATE, store_cause) ? lock_waits : failures);
        }
        tarvpki_free(ctx);
    }
    std::printf("soak-worker@%u flushes=%lu conflicts=%lu lock_waits=%lu failures=%lu\n", worker, flushes, conflicts,
                lock_waits, failures);
    std::fflush(stdout);
    std::_Exit(failures == 0 ? 0 : 1);
}

void soak(State &, const Command &command)
{
    if (command.args.size() != 2)
        usage_error(command, "needs WORKERS:SECONDS");
    const unsigned workers = static_cast<unsigned>(std::stoul(command.args[0]));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoul(command.args[1]));
    std::vector<pid_t> children;
    for (unsigned worker = 0; worker < workers; ++worker) {
        const pid_t pid = fork();
        if (pid < 0)
            usage_error(command, "fork failed");
        if (pid == 0)
            soak_worker(worker, until);
        children.push_back(pid);
    }
    unsigned failed = 0;
    for (const pid_t pid : children) {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ++failed;
    }
    emit(command, "workers=" + std::to_string(workers) + " failed=" + std::to_string(failed));
}

}  // namespace

const std::vector<Entry> reliability_commands = {{"fds", fds}, {"soak", soak}};

}  // namespace probe
