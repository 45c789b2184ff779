// SPDX-License-Identifier: ISC
// The context and message exports against baselines written here, apart
// from the library's code, side by side in one process and one run, inside
// the simulated device (bench/run starts it there: tarvpki_init needs the
// Vault folder and the device's identifiers). After the table it prints each
// ratio of the library's median time to its baseline's.
//
// - tarvpki_init on an existing Vault (and tarvpki_free, which writes
//   nothing) against its bare primitives: the identifiers read with plain
//   reads and derived into the key and nonce by this file's own code, the
//   open and read of the 512-byte file, one secretbox open, one
//   crypto_scalarmult_base for the key-pair check, and the one guarded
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
#include "ratio.h"

#include <tarvpki.h>
#include <tarvsdk.h>

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cstring>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr const char *vault_path = "/.system_info/Sone.9";
constexpr const char *vault_folder = "/.system_info";
constexpr const char *kept_vault = "/.system_info/Sone.9.bench";
// The bare replacement's names inside the Vault folder, and the lock file
// the library's stores take.
constexpr const char *bare_new = "bench.new", *bare_name = "bench.file", *lock_name = ".Sone.9.lock";
constexpr const char *uuid = "6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3";
// The Vault file's format: a secretbox of the 496-byte record.
constexpr std::size_t record_size = 496, file_size = record_size + crypto_secretbox_MACBYTES;
constexpr std::size_t box_pk_at = 16, box_sk_at = 48, sign_sk_at = 80;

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

// --- the device's identifiers, read and derived here ---------------------

// A whole small file with plain reads; its length, or die.
std::size_t read_whole(const char *path, unsigned char *to, std::size_t room)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("cannot open an identifier file");
    std::size_t length = 0;
    for (ssize_t got; (got = read(fd, to + length, room - length)) > 0 && length < room;)
        length += static_cast<std::size_t>(got);
    close(fd);
    return length;
}

// The Vault key and nonce as the device's identifiers give them: BLAKE2b of
// the serial number, of the MAC addresses of the counted interfaces, of the
// CPU identification lines with the capability word, then of the three
// digests; the nonce is BLAKE2b-192 of the serial number.
void derive(unsigned char key[32], unsigned char nonce[24])
{
    char serial[36] = {};
    if (TARVLIBGetOriginalSerialNumber(serial, sizeof serial) == -1)
        die("no serial number");
    const std::size_t serial_length = strnlen(serial, sizeof serial);
    unsigned char digests[48];
    crypto_generichash(digests, 16, reinterpret_cast<unsigned char *>(serial), serial_length, nullptr, 0);
    crypto_generichash(nonce, 24, reinterpret_cast<unsigned char *>(serial), serial_length, nullptr, 0);

    unsigned char text[64] = {};
    read_whole("/proc/sys/kernel/tarv_internal_netif_num", text, sizeof text - 1);
    const unsigned long count = std::min(std::strtoul(reinterpret_cast<char *>(text), nullptr, 10), 4ul);
    unsigned char macs[24];
    for (unsigned long n = 1; n <= count; ++n) {
        char path[40];
        std::snprintf(path, sizeof path, "/proc/sys/kernel/tarv_mac_address%lu", n);
        read_whole(path, text, 12);
        for (std::size_t i = 0; i < 6; ++i) {
            const char pair[3] = {static_cast<char>(text[2 * i]), static_cast<char>(text[2 * i + 1]), 0};
            macs[6 * (n - 1) + i] = static_cast<unsigned char>(std::strtoul(pair, nullptr, 16));
        }
    }
    crypto_generichash(digests + 16, 16, macs, 6 * count, nullptr, 0);

    static unsigned char cpuinfo[1 << 16];
    const std::string_view all(reinterpret_cast<char *>(cpuinfo), read_whole("/proc/cpuinfo", cpuinfo, sizeof cpuinfo));
    crypto_generichash_state cpu;
    crypto_generichash_init(&cpu, nullptr, 0, 16);
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size() - 1) + 1;
        const std::string_view line = all.substr(at, end - at);
        for (const char *k : {"CPU implementer", "CPU architecture", "CPU variant", "CPU part", "CPU revision"})
            if (line.find(k) != std::string_view::npos)
                crypto_generichash_update(&cpu, reinterpret_cast<const unsigned char *>(line.data()), line.size());
        at = end;
    }
    const auto hwcap = static_cast<std::uint32_t>(getauxval(AT_HWCAP));
    crypto_generichash_update(&cpu, reinterpret_cast<const unsigned char *>(&hwcap), sizeof hwcap);
    crypto_generichash_final(&cpu, digests + 32, 16);
    crypto_generichash(key, 32, digests, sizeof digests, nullptr, 0);
    sodium_memzero(digests, sizeof digests);
    sodium_memzero(&cpu, sizeof cpu);
}

// The one guarded allocation a context needs: the context and its record
// with the key and nonce beside it.
constexpr std::size_t context_size = sizeof(tarvpki_ctx) + record_size + 32 + 24;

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
    // The baseline's own derivation must open the Vault as the library does.
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 24> nonce{};
    std::array<unsigned char, file_size> file{};
    std::array<unsigned char, record_size> record{};
    derive(key.data(), nonce.data());
    if (read_whole(vault_path, file.data(), file.size()) != file.size() ||
        crypto_secretbox_open_easy(record.data(), file.data(), file.size(), nonce.data(), key.data()) != 0)
        die("the baseline's derivation does not open the Vault");
    sodium_memzero(record.data(), record.size());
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

// The one guarded allocation of a context with its record, key and nonce,
// the key and nonce derived into it; released on scope exit.
struct DerivedContext {
    DerivedContext()
    {
        if (bytes == nullptr)
            die("sodium_malloc failed");
        derive(key, nonce);
    }
    DerivedContext(const DerivedContext &) = delete;
    DerivedContext &operator=(const DerivedContext &) = delete;
    ~DerivedContext() { sodium_free(bytes); }

    unsigned char *const bytes = static_cast<unsigned char *>(sodium_malloc(context_size));
    unsigned char *const record = bytes + sizeof(tarvpki_ctx), *const key = record + record_size,
                         *const nonce = key + 32;
};

void init_existing()
{
    tarvpki_ctx *ctx = tarvpki_init();
    benchmark::DoNotOptimize(ctx);
    tarvpki_free(ctx);
}

void init_primitives()
{
    std::array<unsigned char, file_size> file{};
    std::array<unsigned char, 32> pk{};
    const DerivedContext context;
    unsigned char *record = context.record;
    const int fd = open(vault_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        die("cannot read the Vault file");
    close(fd);
    if (crypto_secretbox_open_easy(record, file.data(), file.size(), context.nonce, context.key) != 0)
        die("the Vault file does not open");
    crypto_scalarmult_base(pk.data(), record + box_sk_at);
    if (sodium_memcmp(pk.data(), record + box_pk_at, pk.size()) != 0)
        die("the box key pair does not match");
    benchmark::DoNotOptimize(pk);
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
    std::array<unsigned char, 32> sign_pk{};
    const DerivedContext context;
    unsigned char *record = context.record;
    randombytes_buf(record, record_size);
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
        std::array<unsigned char, file_size> random{};
        randombytes_buf(random.data(), random.size());
        return random;
    }();
    const int folder = open(vault_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int lock = openat(folder, lock_name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (folder < 0 || lock < 0 || flock(lock, LOCK_EX) != 0)
        die("bare lock failed");
    const int fd = openat(folder, bare_new, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || fsync(fd) != 0)
        die("bare write failed");
    close(fd);
    if (renameat(folder, bare_new, folder, bare_name) != 0 || fsync(folder) != 0)
        die("bare rename failed");
    close(lock);
    close(folder);
}

void remove_bare_file()
{
    const int folder = open(vault_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    unlinkat(folder, bare_name, 0);
    close(folder);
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

// One guarded allocation holding a result record and `len` bytes of data
// behind it, sized to a multiple of 16 so that the record is aligned.
template <typename Record>
Record *allocate_record(std::size_t len)
{
    constexpr std::size_t head = (sizeof(Record) + 15) / 16 * 16;
    auto *bytes = static_cast<unsigned char *>(sodium_malloc((head + len + 15) / 16 * 16));
    if (bytes == nullptr)
        die("sodium_malloc failed");
    auto *record = reinterpret_cast<Record *>(bytes);
    record->data = bytes + head;
    record->len = len;
    return record;
}

void encrypt_baseline(const std::vector<unsigned char> &m)
{
    auto *rec = allocate_record<tarvpki_encrypted>(m.size() + crypto_box_MACBYTES);
    randombytes_buf(rec->nonce, sizeof rec->nonce);
    if (crypto_box_easy_afternm(rec->data, m.data(), m.size(), rec->nonce, setup().shared.data()) != 0)
        die("crypto_box failed");
    benchmark::DoNotOptimize(rec->data);
    sodium_free(rec);
}

void decrypt_baseline(const std::vector<unsigned char> &c)
{
    auto *rec = allocate_record<tarvpki_decrypted>(c.size() - crypto_box_MACBYTES);
    if (crypto_box_open_easy_afternm(rec->data, c.data(), c.size(), setup().box_nonce.data(),
                                     setup().shared.data()) != 0)
        die("crypto_box_open failed");
    benchmark::DoNotOptimize(rec->data);
    sodium_free(rec);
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
