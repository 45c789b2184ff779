// SPDX-License-Identifier: ISC
// The context and message exports against the primitives they are made of,
// side by side in one process and one run, inside the simulated device
// (bench/run starts it there: tarvpki_init needs the Vault folder and the
// device's identifiers). After the table it prints each ratio of the
// library's median time to its baseline's.
//
// - tarvpki_init on an existing Vault (and tarvpki_free, which writes nothing)
//   against the primitives it cannot avoid: the three device digests, reading
//   the 512-byte file, the secretbox open, one crypto_scalarmult_base and two
//   sodium_malloc/sodium_free pairs.
// - tarvpki_init with no Vault (key generation), released without a flush,
//   against the digests, the two key pair generations, the random record and
//   the two allocation pairs.
// - tarvpki_flush of a changed record against the bare file steps of a
//   replacement that no process can race: open and flock the folder, create
//   a new file, write 512 bytes, fsync, close, rename over the file, fsync
//   the folder, unlock.
// - tarvpki_encrypt and tarvpki_decrypt (with the destroy call) at 64 B,
//   1 KiB, 64 KiB and 1 MiB against crypto_box_easy/crypto_box_open_easy
//   into buffers allocated once; against the same plus the two guarded
//   allocation pairs that a record and its buffer need (the floor); and
//   against the floor without key agreement (the _afternm calls).
#include "ratio.h"

#include "device/device.h"
#include "vault/vault.h"

#include <tarvpki.h>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr std::size_t digest_size = 16;
constexpr const char *kept_vault = "/.system_info/Sone.9.bench";
constexpr const char *bare_new = "/.system_info/bench.new";
constexpr const char *bare_path = "/.system_info/bench.file";

struct Size {
    std::size_t bytes;
    const char *name;
};
constexpr std::array<Size, 4> sizes = {{{64, "64 B"}, {1024, "1 KiB"}, {64 * 1024, "64 KiB"}, {1024 * 1024, "1 MiB"}}};

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "bench_library: %s\n", what);
    std::exit(1);
}

// What the benchmarks share, set up once in main: a Vault file on disk, a
// context on it (whose keys the baselines use too), its key and nonce, and
// per size a message and a ciphertext that opens on the context.
struct Setup {
    tarvpki_ctx *ctx = nullptr;
    tarvpki_ctx *changed = nullptr;  // a context whose record has changed
    std::array<unsigned char, tarvpki::vault_key_size> key{};
    std::array<unsigned char, tarvpki::vault_nonce_size> nonce{};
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
    // A new peer key marks the record changed, so every flush writes it.
    std::array<unsigned char, 32> peer_sk{}, peer_pk{};
    crypto_box_keypair(peer_pk.data(), peer_sk.data());
    tarvpki_deactivate(s.changed);
    if (!tarvpki_activate(s.changed, "6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3", peer_pk.data(), peer_pk.data()))
        die("cannot activate");
    if (!tarvpki::vault_key_derive(s.key) || !tarvpki::vault_nonce_derive(s.nonce.data(), s.nonce.size()))
        die("cannot derive the Vault key");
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

void init_existing(benchmark::State &state)
{
    for (auto _ : state) {
        tarvpki_ctx *ctx = tarvpki_init();
        benchmark::DoNotOptimize(ctx);
        tarvpki_free(ctx);
    }
}

void device_digests()
{
    std::array<unsigned char, digest_size> digest{};
    if (!tarvpki::device_serial_digest(digest.data(), digest.size()) ||
        !tarvpki::device_netif_digest(digest.data(), digest.size()) ||
        !tarvpki::device_cpu_digest(digest.data(), digest.size()))
        die("a device digest failed");
    benchmark::DoNotOptimize(digest);
}

void allocation_pairs()
{
    void *ctx = sodium_malloc(sizeof(tarvpki_ctx));
    void *block = sodium_malloc(sizeof(vault_block));
    benchmark::DoNotOptimize(ctx);
    benchmark::DoNotOptimize(block);
    sodium_free(block);
    sodium_free(ctx);
}

void init_primitives(benchmark::State &state)
{
    const Setup &s = setup();
    std::array<unsigned char, tarvpki::vault_file_size> file{};
    std::array<unsigned char, tarvpki::vault_record_size> record{};
    std::array<unsigned char, 32> pk{};
    for (auto _ : state) {
        device_digests();
        const int fd = open(tarvpki::vault_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || read(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
            die("cannot read the Vault file");
        close(fd);
        if (crypto_secretbox_open_easy(record.data(), file.data(), file.size(), s.nonce.data(), s.key.data()) != 0)
            die("the Vault file does not open");
        crypto_scalarmult_base(pk.data(), record.data() + offsetof(tarvpki::vault_record, box_sk));
        allocation_pairs();
        benchmark::DoNotOptimize(pk);
    }
    sodium_memzero(record.data(), record.size());
}

// With the Vault file moved aside for the benchmark's run; the context is
// released without the flush that tarvpki_free would make, so that nothing
// is written.
void init_fresh(benchmark::State &state)
{
    if (rename(tarvpki::vault_path, kept_vault) != 0)
        die("cannot move the Vault aside");
    for (auto _ : state) {
        tarvpki_ctx *ctx = tarvpki_init();
        vault_block *block = ctx->vault;
        ctx->vault = nullptr;
        tarvpki_free(ctx);
        sodium_free(block);
    }
    if (rename(kept_vault, tarvpki::vault_path) != 0)
        die("cannot put the Vault back");
}

void init_fresh_primitives(benchmark::State &state)
{
    std::array<unsigned char, tarvpki::vault_record_size> record{};
    std::array<unsigned char, 32> sign_pk{};
    for (auto _ : state) {
        device_digests();
        randombytes_buf(record.data(), record.size());
        crypto_box_keypair(record.data() + 16, record.data() + 48);
        crypto_sign_keypair(sign_pk.data(), record.data() + 80);
        allocation_pairs();
        benchmark::DoNotOptimize(record);
    }
    sodium_memzero(record.data(), record.size());
}

// --- tarvpki_flush and a bare file replacement ---------------------------

void flush_changed(benchmark::State &state)
{
    for (auto _ : state)
        if (!tarvpki_flush(setup().changed))
            die("flush failed");
}

void bare_replace(benchmark::State &state)
{
    std::array<unsigned char, tarvpki::vault_file_size> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    for (auto _ : state) {
        const int folder = open(tarvpki::vault_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || flock(folder, LOCK_EX) != 0)
            die("bare lock failed");
        const int fd = open(bare_new, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0)
            die("bare write failed");
        close(fd);
        if (rename(bare_new, bare_path) != 0 || fsync(folder) != 0)
            die("bare rename failed");
        flock(folder, LOCK_UN);
        close(folder);
    }
    unlink(bare_path);
}

// --- sealing and opening -------------------------------------------------

void encrypt_library(benchmark::State &state)
{
    const auto &m = message_at(state);
    for (auto _ : state) {
        tarvpki_encrypted *rec = tarvpki_encrypt(setup().ctx, m.data(), m.size());
        if (rec == nullptr)
            die("tarvpki_encrypt failed");
        tarvpki_destroy_encrypted(rec);
    }
}

void decrypt_library(benchmark::State &state)
{
    const auto &c = ciphertext_at(state);
    for (auto _ : state) {
        tarvpki_decrypted *rec = tarvpki_decrypt(setup().ctx, c.data(), c.size(), setup().box_nonce.data());
        if (rec == nullptr)
            die("tarvpki_decrypt failed");
        tarvpki_destroy_decrypted(rec);
    }
}

enum class Floor { bare, allocations, allocations_afternm };

// Runs `op` (a crypto_box call writing `len` bytes) in the benchmark's loop:
// into a buffer allocated once (bare), or into a guarded buffer allocated
// beside a guarded Record, both released again, as a result record needs.
template <typename Record, Floor floor, typename Op>
void baseline_loop(benchmark::State &state, std::size_t len, Op op)
{
    std::vector<unsigned char> out(len);
    for (auto _ : state) {
        if (floor == Floor::bare) {
            op(out.data());
        } else {
            auto *rec = static_cast<Record *>(sodium_malloc(sizeof(Record)));
            auto *data = static_cast<unsigned char *>(sodium_malloc(len));
            if (rec == nullptr || data == nullptr)
                die("sodium_malloc failed");
            op(data);
            benchmark::DoNotOptimize(data);
            sodium_free(data);
            sodium_free(rec);
        }
        benchmark::ClobberMemory();
    }
}

template <Floor floor>
void encrypt_baseline(benchmark::State &state)
{
    const Setup &s = setup();
    const auto &m = message_at(state);
    baseline_loop<tarvpki_encrypted, floor>(state, m.size() + crypto_box_MACBYTES, [&](unsigned char *to) {
        const int rc = floor == Floor::allocations_afternm
                           ? crypto_box_easy_afternm(to, m.data(), m.size(), s.box_nonce.data(), s.shared.data())
                           : crypto_box_easy(to, m.data(), m.size(), s.box_nonce.data(), s.ctx->peer_box_pk,
                                             s.ctx->box_sk);
        if (rc != 0)
            die("crypto_box failed");
    });
}

template <Floor floor>
void decrypt_baseline(benchmark::State &state)
{
    const Setup &s = setup();
    const auto &c = ciphertext_at(state);
    baseline_loop<tarvpki_decrypted, floor>(state, c.size() - crypto_box_MACBYTES, [&](unsigned char *to) {
        const int rc =
            floor == Floor::allocations_afternm
                ? crypto_box_open_easy_afternm(to, c.data(), c.size(), s.box_nonce.data(), s.shared.data())
                : crypto_box_open_easy(to, c.data(), c.size(), s.box_nonce.data(), s.ctx->peer_box_pk, s.ctx->box_sk);
        if (rc != 0)
            die("crypto_box_open failed");
    });
}

void with_sizes(benchmark::internal::Benchmark *b)
{
    for (std::size_t i = 0; i < sizes.size(); ++i)
        b->Arg(static_cast<std::int64_t>(i));
}

}  // namespace

BENCHMARK(init_existing)->Name("init/library")->Unit(benchmark::kMicrosecond);
BENCHMARK(init_primitives)->Name("init/primitives")->Unit(benchmark::kMicrosecond);
BENCHMARK(init_fresh)->Name("init_fresh/library")->Unit(benchmark::kMicrosecond);
BENCHMARK(init_fresh_primitives)->Name("init_fresh/primitives")->Unit(benchmark::kMicrosecond);
// A flush waits on two fsyncs, whose time on a shared disk varies from run to
// run far more than any CPU work: three times the repetitions give a median
// that holds still.
// (Their names carry "/repeats:15" then.)
BENCHMARK(flush_changed)->Name("flush/library")->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(15);
BENCHMARK(bare_replace)->Name("flush/bare")->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(15);
BENCHMARK(encrypt_library)->Name("encrypt/library")->Apply(with_sizes);
BENCHMARK_TEMPLATE(encrypt_baseline, Floor::bare)->Name("encrypt/bare")->Apply(with_sizes);
BENCHMARK_TEMPLATE(encrypt_baseline, Floor::allocations)->Name("encrypt/floor")->Apply(with_sizes);
BENCHMARK_TEMPLATE(encrypt_baseline, Floor::allocations_afternm)->Name("encrypt/floor_afternm")->Apply(with_sizes);
BENCHMARK(decrypt_library)->Name("decrypt/library")->Apply(with_sizes);
BENCHMARK_TEMPLATE(decrypt_baseline, Floor::bare)->Name("decrypt/bare")->Apply(with_sizes);
BENCHMARK_TEMPLATE(decrypt_baseline, Floor::allocations)->Name("decrypt/floor")->Apply(with_sizes);
BENCHMARK_TEMPLATE(decrypt_baseline, Floor::allocations_afternm)->Name("decrypt/floor_afternm")->Apply(with_sizes);

int main(int argc, char **argv)
{
    if (sodium_init() < 0)
        die("sodium_init failed");
    make_setup();
    bench::RatioReporter reporter;
    if (!bench::run(argc, argv, reporter))
        return 1;
    tarvpki_free(setup().changed);
    tarvpki_free(setup().ctx);

    using bench::Clock;
    const auto wall = Clock::real;  // file work waits on the disk: real time
    std::printf("\nlibrary time / baseline time (median over the repetitions; below 1: faster)\n");
    bench::print_ratio("init, existing Vault / its primitives", reporter.ratio("init/library", "init/primitives", wall),
                       "goal <= 1.10");
    bench::print_ratio("init, no Vault / its primitives",
                       reporter.ratio("init_fresh/library", "init_fresh/primitives", wall));
    bench::print_ratio("flush of a changed record / bare replace",
                       reporter.ratio("flush/library/repeats:15/real_time", "flush/bare/repeats:15/real_time", wall), "goal <= 1.10");
    for (const char *op : {"encrypt", "decrypt"})
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string at = "/" + std::to_string(i), library = std::string(op) + "/library" + at;
            const std::string label = std::string(op) + " " + sizes[i].name;
            const bool small = sizes[i].bytes <= 1024;
            bench::print_ratio(label + " / bare crypto_box", reporter.ratio(library, std::string(op) + "/bare" + at, wall));
            bench::print_ratio(label + " / floor", reporter.ratio(library, std::string(op) + "/floor" + at, wall),
                               small ? "goal < 1.00" : "goal <= 1.05");
            bench::print_ratio(label + " / floor without agreement",
                               reporter.ratio(library, std::string(op) + "/floor_afternm" + at, wall),
                               small ? "as close as the allocations allow" : "");
        }
    return 0;
}
