// SPDX-License-Identifier: ISC
// The Vault lock under contention, inside the simulated device (bench/
// contention starts it there): N processes each run tarvpki_init, a change
// of the record, tarvpki_flush and tarvpki_free in a loop for S seconds.
// Every call of the three that lock (the load in init, the store in flush,
// the store in free's flush) is timed; under contention its time is mostly
// the wait for the lock. Printed: the cycles per second of all processes,
// the p99 and the worst time of a call, and the calls that failed because
// the lock's wait ran out (63 from init, 64 from a flush) or otherwise.
//
// Usage: bench_contention PROCESSES SECONDS
// Exit status 0, or 1 when any call failed.
#include <tarvpki.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *uuid = "6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3";

// What one process reports through its pipe: counts, then its call times.
struct Tally {
    unsigned long cycles = 0, timed_out = 0, other_failures = 0, calls = 0;
};

[[noreturn]] void die(const char *what)
{
    std::perror(what);
    std::exit(2);
}

void write_all(int fd, const void *bytes, std::size_t size)
{
    const auto *at = static_cast<const char *>(bytes);
    while (size > 0) {
        const ssize_t wrote = write(fd, at, size);
        if (wrote <= 0)
            die("write");
        at += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
}

bool read_all(int fd, void *bytes, std::size_t size)
{
    auto *at = static_cast<char *>(bytes);
    while (size > 0) {
        const ssize_t got = read(fd, at, size);
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// One process's loop; its tally and call times (in microseconds) go to `out`.
void run_writer(int out, double seconds)
{
    Tally tally;
    std::vector<float> times;
    std::array<unsigned char, 32> peer_pk{};
    const auto timed = [&times](auto call) {
        const auto start = Clock::now();
        const auto result = call();
        times.push_back(std::chrono::duration<float, std::micro>(Clock::now() - start).count());
        return result;
    };
    const auto stop = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < stop) {
        tarvpki_ctx *ctx = timed([] { return tarvpki_init(); });
        if (ctx == nullptr || ctx->error != TARVPKI_OK) {
            ++(ctx != nullptr && ctx->error == VAULT_E_OPEN ? tally.timed_out : tally.other_failures);
            tarvpki_free(ctx);
            continue;
        }
        randombytes_buf(peer_pk.data(), peer_pk.size());
        tarvpki_deactivate(ctx);
        if (!tarvpki_activate(ctx, uuid, peer_pk.data(), peer_pk.data()))
            ++tally.other_failures;
        if (!timed([ctx] { return tarvpki_flush(ctx); }))
            ++(ctx->error == VAULT_E_CREATE ? tally.timed_out : tally.other_failures);
        // tarvpki_free flushes once more (the record changed); its result
        // is not reported, so only its time is seen.
        timed([ctx] {
            tarvpki_free(ctx);
            return 0;
        });
        ++tally.cycles;
    }
    tally.calls = times.size();
    write_all(out, &tally, sizeof tally);
    write_all(out, times.data(), times.size() * sizeof(float));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || sodium_init() < 0) {
        std::fprintf(stderr, "usage: bench_contention PROCESSES SECONDS\n");
        return 2;
    }
    const int processes = std::atoi(argv[1]);
    const double seconds = std::atof(argv[2]);
    // A Vault to contend for, made before the processes start.
    tarvpki_ctx *first = tarvpki_init();
    if (first == nullptr || !tarvpki_flush(first))
        die("cannot create the Vault (run inside tarvpki-device)");
    tarvpki_free(first);

    std::vector<int> pipes;
    for (int p = 0; p < processes; ++p) {
        int ends[2];
        if (pipe(ends) != 0)
            die("pipe");
        const pid_t pid = fork();
        if (pid < 0)
            die("fork");
        if (pid == 0) {
            close(ends[0]);
            run_writer(ends[1], seconds);
            _exit(0);
        }
        close(ends[1]);
        pipes.push_back(ends[0]);
    }
    Tally all;
    std::vector<float> times;
    for (const int fd : pipes) {
        Tally one;
        if (!read_all(fd, &one, sizeof one))
            die("a writer's report");
        const std::size_t at = times.size();
        times.resize(at + one.calls);
        if (!read_all(fd, times.data() + at, one.calls * sizeof(float)))
            die("a writer's times");
        close(fd);
        all.cycles += one.cycles;
        all.timed_out += one.timed_out;
        all.other_failures += one.other_failures;
    }
    while (wait(nullptr) > 0) {
    }
    std::sort(times.begin(), times.end());
    const double p99 = times.empty() ? 0 : times[times.size() * 99 / 100];
    const double worst = times.empty() ? 0 : times.back();
    std::printf("writers %2d: %8.1f cycles/s  call p99 %8.3f ms  worst %8.3f ms  timed out (63/64) %lu  other "
                "failures %lu\n",
                processes, static_cast<double>(all.cycles) / seconds, p99 / 1000, worst / 1000, all.timed_out,
                all.other_failures);
    return all.timed_out + all.other_failures == 0 ? 0 : 1;
}
