// SPDX-License-Identifier: ISC
// The context and message exports against baselines written here, apart
// from the library's code, side by side in one process and one run, inside
// the simulated device (bench/run starts it there: tarvpki_init needs the
// Vault folder and the device's identifiers). After the table it prints each
// ratio of the library's median time to its baseline's.
//
// - tarvpki_init on an existing Vault (and tarvpki_free, which writes
//   nothing) against its bare primitives: the identifiers read with plain
//   reads and derived into the key and nonce by the benchmarks' own code
//   (floors.h), the open and read of the 512-byte file, one secretbox open,
//   one crypto_scalarmult_base for the key-pair check, and the one guarded
//   allocation a context with its record needs.
// - tarvpki_init with no Vault (key generation), released without a flush,
//   against the same derivation, the two key pair generations, the random
//   record and the one allocation.
// - tarvpki_flush of a changed record (the change made before each flush)
//   against the bare file steps of a replacement that no process can race:
//   open the folder, open and flock the lock file in it, create a new file,
//   write 512 bytes, fsync, close, rename over the file, fsync the folder,
//   unlock.
// - The second write of tarvpki_free: a context changed, flushed and freed,
//   against the same context released without the write that free makes
//   (its vault pointer cleared, which the header allows): before 6.1.1 the
//   flush inside tarvpki_free rewrote a record that ever changed.
// - The same change, flush and free against a single flush of a change on a
//   context kept open: a free after a flush writes nothing since 6.1.1, so
//   the two cost one write each (the first adds the load).
// - tarvpki_encrypt and tarvpki_decrypt (with the destroy call) at 64 B,
//   1 KiB, 64 KiB and 1 MiB against what they cannot avoid: the key agreement
//   computed once, crypto_box_easy_afternm under a fresh random nonce (or its
//   opening twin) into one guarded allocation per result record, released
//   again.
#include "floors.h"
#include "ratio.h"

#include <tarvpki.h>
#include <tarvsdk.h>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using floors::die;
using floors::vault_path;

constexpr const char *kept_vault = "/.system_info/Sone.9.bench";
// The bare replacement's names inside the Vault folder.
constexpr const char *bare_new = "bench.new", *bare_name = "bench.file";
constexpr const char *uuid = "6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3";

struct Size {
    std::size_t bytes;
    const char *name;
};
constexpr std::array<Size, 4> sizes = {{{64, "64 B"}, {1024, "1 KiB"}, {64 * 1024, "64 KiB"}, {1024 * 1024, "1 MiB"}}};

// What the benchmarks share, set up once in main: a Vault file on disk, a
// context on it, the key agreement of its two keys, and per size a message
// and a ciphertext that opens on the context.
struct Setup {
    tarvpki_ctx *ctx = nullptr;
    tarvpki_ctx *changed = nullptr;  // a context whose record has changed
    std::array<unsigned char, 32> peer_pk{};
    std::array<unsigned char, crypto_box_BEFORENMBYTES> shared{};
    std::array<unsigned char, crypto_box_NONCEBYTES> box_nonce{};
    std::vector<std::vector<unsigned char>> messages, ciphertexts;
};

Setup &setup()
{
    static Setup s;
    return s;
}

void make_setup()
{
    Setup &s = setup();
    // Make sure a Vault file exists, then open it as callers do.
    tarvpki_ctx *first = tarvpki_init();
    if (first == nullptr || first->error != TARVPKI_OK || !tarvpki_flush(first))
        die("cannot create the Vault (run inside tarvpki-device)");
    tarvpki_free(first);
    s.ctx = tarvpki_init();
    s.changed = tarvpki_init();
    if (s.ctx == nullptr || s.ctx->error != TARVPKI_OK || s.changed == nullptr)
        die("cannot open the Vault");
    // A new peer key marks the record changed (flush_changed changes it
    // again before each flush).
    std::array<unsigned char, 32> peer_sk{};
    crypto_box_keypair(s.peer_pk.data(), peer_sk.data());
    tarvpki_deactivate(s.changed);
    if (!tarvpki_activate(s.changed, uuid, s.peer_pk.data(), s.peer_pk.data()))
        die("cannot activate");
    // The baseline's own derivation must open the Vault as the library
    // does: the floor's load ends the program otherwise.
    floors::load_primitives(floors::GuardedContext());
    if (crypto_box_beforenm(s.shared.data(), s.ctx->peer_box_pk, s.ctx->box_sk) != 0)
        die("the peer key is of low order");
    randombytes_buf(s.box_nonce.data(), s.box_nonce.size());
    for (const Size &size : sizes) {
        std::vector<unsigned char> message(size.bytes), sealed(size.bytes + crypto_box_MACBYTES);
        randombytes_buf(message.data(), message.size());
        // The same two keys seal and open: a record sealed on a context opens
        // on it.
        if (crypto_box_easy(sealed.data(), message.data(), message.size(), s.box_nonce.data(), s.ctx->peer_box_pk,
                            s.ctx->box_sk) != 0)
            die("crypto_box_easy failed");
        s.messages.push_back(std::move(message));
        s.ciphertexts.push_back(std::move(sealed));
    }
}

const std::vector<unsigned char> &message_at(const benchmark::State &state)
{
    return setup().messages[static_cast<std::size_t>(state.range(0))];
}

const std::vector<unsigned char> &ciphertext_at(const benchmark::State &state)
{
    return setup().ciphertexts[static_cast<std::size_t>(state.range(0))];
}

// --- tarvpki_init and its primitives -------------------------------------
// Each operation is one call, run by the benchmark's loop (loop) and side by
// side with its baseline for the closing table (bench::paired_ratio).

template <auto once>
void loop(benchmark::State &state)
{
    for (auto _ : state)
        once();
}

void init_existing()
{
    tarvpki_ctx *ctx = tarvpki_init();
    benchmark::DoNotOptimize(ctx);
    tarvpki_free(ctx);
}

void init_primitives()
{
    const floors::GuardedContext context;
    floors::load_primitives(context);
    benchmark::DoNotOptimize(context.record().data());
}

// With the Vault file moved aside (no_vault); the context is released
// without the flush that tarvpki_free would make (its vault pointer cleared
// first), so that nothing is written.
void init_fresh()
{
    tarvpki_ctx *ctx = tarvpki_init();
    ctx->vault = nullptr;
    tarvpki_free(ctx);
}

void init_fresh_primitives()
{
    using floors::box_pk_at, floors::box_sk_at, floors::sign_sk_at;
    std::array<unsigned char, 32> sign_pk{};
    const floors::GuardedContext context;
    floors::derive(context.key(), context.nonce());
    unsigned char *record = context.record().data();
    randombytes_buf(record, floors::record_size);
    crypto_box_keypair(record + box_pk_at, record + box_sk_at);
    crypto_sign_keypair(sign_pk.data(), record + sign_sk_at);
    benchmark::DoNotOptimize(record);
}

// Runs `work` with the Vault file moved aside.
template <typename Work>
auto no_vault(Work work)
{
    if (rename(vault_path, kept_vault) != 0)
        die("cannot move the Vault aside");
    const auto result = work();
    if (rename(kept_vault, vault_path) != 0)
        die("cannot put the Vault back");
    return result;
}

void init_fresh_loop(benchmark::State &state)
{
    no_vault([&state] {
        loop<init_fresh>(state);
        return 0;
    });
}

// --- tarvpki_flush and a bare file replacement ---------------------------

// A change and its flush on a context kept open: every call changes the
// peer key, so that every flush writes (a flush writes only a change not
// written yet).
void flush_changed()
{
    static bool other = false;
    std::array<unsigned char, 32> peer = setup().peer_pk;
    peer[0] ^= (other = !other) ? 1 : 0;
    tarvpki_ctx *ctx = setup().changed;
    tarvpki_deactivate(ctx);
    if (!tarvpki_activate(ctx, uuid, peer.data(), peer.data()) || !tarvpki_flush(ctx))
        die("cannot change and flush");
}

void bare_replace()
{
    static const auto bytes = [] {
        std::array<unsigned char, floors::file_size> random{};
        randombytes_buf(random.data(), random.size());
        return random;
    }();
    const floors::Locked locked;
    const int folder = locked.folder.get();
    {
        const floors::Fd fd(openat(folder, bare_new, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
        if (fd.get() < 0 || write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            fsync(fd.get()) != 0)
            die("bare write failed");
    }
    if (renameat(folder, bare_new, folder, bare_name) != 0 || fsync(folder) != 0)
        die("bare rename failed");
}

void remove_bare_file()
{
    const floors::Fd folder(open(floors::vault_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unlinkat(folder.get(), bare_name, 0);
}

// --- the second write of tarvpki_free after a flush ----------------------

// A context whose record changed, flushed, then released: by tarvpki_free,
// which writes the record once more, or with its vault pointer cleared, so
// that tarvpki_free releases it without that write.
template <bool second_write>
void flush_then_free()
{
    tarvpki_ctx *ctx = tarvpki_init();
    tarvpki_deactivate(ctx);
    if (ctx == nullptr || !tarvpki_activate(ctx, uuid, setup().peer_pk.data(), setup().peer_pk.data()) ||
        !tarvpki_flush(ctx))
        die("cannot change and flush");
    if (!second_write)
        ctx->vault = nullptr;
    tarvpki_free(ctx);
}

// --- sealing and opening -------------------------------------------------

void encrypt_library(const std::vector<unsigned char> &m)
{
    tarvpki_encrypted *rec = tarvpki_encrypt(setup().ctx, m.data(), m.size());
    if (rec == nullptr)
        die("tarvpki_encrypt failed");
    tarvpki_destroy_encrypted(rec);
}

void decrypt_library(const std::vector<unsigned char> &c)
{
    tarvpki_decrypted *rec = tarvpki_decrypt(setup().ctx, c.data(), c.size(), setup().box_nonce.data());
    if (rec == nullptr)
        die("tarvpki_decrypt failed");
    tarvpki_destroy_decrypted(rec);
}

void encrypt_baseline(const std::vector<unsigned char> &m) { floors::seal(m, setup().shared); }

void decrypt_baseline(const std::vector<unsigned char> &c)
{
    floors::open_sealed(c, setup().box_nonce, setup().shared);
}

// The message calls on the message (encrypt) or ciphertext (decrypt) of the
// size at the benchmark's argument.
template <auto once, bool sealed>
void message_loop(benchmark::State &state)
{
    const auto &bytes = sealed ? ciphertext_at(state) : message_at(state);
    for (auto _ : state)
        once(bytes);
}

void with_sizes(benchmark::internal::Benchmark *b)
{
    for (std::size_t i = 0; i < sizes.size(); ++i)
        b->Arg(static_cast<std::int64_t>(i));
}

}  // namespace

BENCHMARK(loop<init_existing>)->Name("init/library")->Unit(benchmark::kMicrosecond);
BENCHMARK(loop<init_primitives>)->Name("init/primitives")->Unit(benchmark::kMicrosecond);
BENCHMARK(init_fresh_loop)->Name("init_fresh/library")->Unit(benchmark::kMicrosecond);
BENCHMARK(loop<init_fresh_primitives>)->Name("init_fresh/primitives")->Unit(benchmark::kMicrosecond);
// A flush waits on two fsyncs, whose time on a shared disk varies from run to
// run far more than any CPU work: three times the repetitions give a median
// that holds still. (Their names carry "/repeats:15" then.)
BENCHMARK(loop<flush_changed>)->Name("flush/library")->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(15);
BENCHMARK(loop<bare_replace>)->Name("flush/bare")->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(15);
BENCHMARK(loop<flush_then_free<true>>)->Name("free/second_write")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(loop<flush_then_free<false>>)->Name("free/no_write")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(message_loop<encrypt_library, false>)->Name("encrypt/library")->Apply(with_sizes);
BENCHMARK(message_loop<encrypt_baseline, false>)->Name("encrypt/baseline")->Apply(with_sizes);
BENCHMARK(message_loop<decrypt_library, true>)->Name("decrypt/library")->Apply(with_sizes);
BENCHMARK(message_loop<decrypt_baseline, true>)->Name("decrypt/baseline")->Apply(with_sizes);

int main(int argc, char **argv)
{
    if (sodium_init() < 0)
        die("sodium_init failed");
    make_setup();
    bench::RatioReporter reporter;
    if (!bench::run(argc, argv, reporter))
        return 1;

    // Every row side by side in short blocks (bench::paired_ratio); blocks
    // of file work are longer (about 20 ms, 31 rounds), so that each holds
    // a dozen calls and the fsyncs' spread evens out inside it.
    constexpr std::chrono::milliseconds file_block(20);
    std::printf("\nlibrary time / baseline time (below 1: faster)\n");
    bench::print_ratio("init, existing Vault / its primitives", bench::paired_ratio(init_existing, init_primitives),
                       "goal <= 1.25");
    bench::print_ratio("init, no Vault / its primitives",
                       no_vault([] { return bench::paired_ratio(init_fresh, init_fresh_primitives); }));
    bench::print_ratio("flush of a changed record / bare replace", bench::paired_ratio(flush_changed, bare_replace, 31, file_block),
                       "goal <= 1.10");
    remove_bare_file();
    bench::print_ratio("change+flush+free / same without free's write",
                       bench::paired_ratio(flush_then_free<true>, flush_then_free<false>, 31, file_block),
                       "no second write since 6.1.1");
    bench::print_ratio("change+flush+free / change+flush, one write",
                       bench::paired_ratio(flush_then_free<true>, flush_changed, 31, file_block),
                       "was about 1.8 before 6.1.1");
    for (const bool sealing : {true, false})
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto &message = setup().messages[i], &ciphertext = setup().ciphertexts[i];
            const double ratio =
                sealing ? bench::paired_ratio([&] { encrypt_library(message); }, [&] { encrypt_baseline(message); })
                        : bench::paired_ratio([&] { decrypt_library(ciphertext); },
                                              [&] { decrypt_baseline(ciphertext); });
            bench::print_ratio(std::string(sealing ? "encrypt " : "decrypt ") + sizes[i].name +
                                   " / afternm + one allocation",
                               ratio, sizes[i].bytes <= 1024 ? "goal <= 1.10" : "goal <= 1.05");
        }
    tarvpki_free(setup().changed);
    tarvpki_free(setup().ctx);
    return 0;
}
