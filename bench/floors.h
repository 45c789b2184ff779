// SPDX-License-Identifier: ISC
// What the library's operations must do at the least, written here with
// libsodium, the SDK's one call and plain system calls, apart from the
// library's code: the floors and baselines the benchmarks hold it against.
// Each floor makes exactly the calls its operation cannot do without and no
// other, so that bench/syscalls can count them, bench/target-instructions
// can count its instructions on the appliance's CPU, and bench_library can
// time its parts. A floor that meets a failure ends the program: a floor
// that did less than its operation would measure nothing.
#pragma once

#include <tarvpki.h>
#include <tarvsdk.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace floors {

inline constexpr const char *vault_folder = "/.system_info";
inline constexpr const char *vault_path = "/.system_info/Sone.9";
// Names inside the Vault folder: the Vault, the lock file the library's
// loads and stores take, and the floor store's new file.
inline constexpr const char *vault_name = "Sone.9", *lock_name = ".Sone.9.lock", *new_name = ".Sone.9.floor";
// The Vault file's format: a secretbox of the 496-byte record.
inline constexpr std::size_t record_size = TARVPKI_RECORD_BYTES, file_size = TARVPKI_VAULT_FILE_BYTES;
inline constexpr std::size_t box_pk_at = 16, box_sk_at = 48, sign_sk_at = 80;

[[noreturn]] inline void die(const char *what)
{
    std::fprintf(stderr, "bench: %s\n", what);
    std::exit(1);
}

// Owns a descriptor: closes it on scope exit.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Bytes that are wiped on scope exit.
template <std::size_t N>
struct Secret {
    Secret() = default;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret() { sodium_memzero(bytes.data(), bytes.size()); }
    std::array<unsigned char, N> bytes{};
};

// --- the device's identifiers, read and derived -------------------------

// A kernel file of a few bytes: one open, one read, one close; its length.
inline std::size_t read_kernel_file(const char *path, std::span<char> to)
{
    const Fd fd(open(path, O_RDONLY | O_CLOEXEC));
    const ssize_t got = fd.get() < 0 ? -1 : read(fd.get(), to.data(), to.size());
    if (got < 0)
        die("cannot read an identifier file");
    return static_cast<std::size_t>(got);
}

// The CPU identification lines of /proc/cpuinfo fed into a BLAKE2b state,
// once for each key a line contains, as the key derivation takes them. The
// file is read to its end; the device's text fits the buffer with room.
inline void feed_cpu_lines(crypto_generichash_state &state)
{
    std::array<char, 16384> text;
    const Fd fd(open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        die("cannot open /proc/cpuinfo");
    std::size_t length = 0;
    for (ssize_t got; (got = read(fd.get(), text.data() + length, text.size() - length)) != 0;) {
        if (got < 0 || (length += static_cast<std::size_t>(got)) == text.size())
            die("cannot read /proc/cpuinfo whole");
    }
    constexpr std::array<std::string_view, 5> keys = {"CPU implementer", "CPU architecture", "CPU variant",
                                                      "CPU part", "CPU revision"};
    const std::string_view all(text.data(), length);
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = std::min(all.find('\n', at), all.size() - 1) + 1;
        const std::string_view line = all.substr(at, end - at);
        for (const std::string_view key : keys)
            if (line.find(key) != std::string_view::npos)
                crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(line.data()), line.size());
        at = end;
    }
}

// The Vault key and nonce as the device's identifiers give them: BLAKE2b of
// the serial number, of the MAC addresses of the counted interfaces, of the
// CPU identification lines with the capability word, then of the three
// digests; the nonce is BLAKE2b-192 of the serial number.
inline void derive(std::span<unsigned char, 32> key, std::span<unsigned char, 24> nonce)
{
    Secret<48> digests;
    std::array<char, 36> serial{};
    if (TARVLIBGetOriginalSerialNumber(serial.data(), serial.size()) == -1)
        die("no serial number");
    const auto *serial_bytes = reinterpret_cast<const unsigned char *>(serial.data());
    const std::size_t serial_length = strnlen(serial.data(), serial.size());
    crypto_generichash(digests.bytes.data(), 16, serial_bytes, serial_length, nullptr, 0);
    crypto_generichash(nonce.data(), nonce.size(), serial_bytes, serial_length, nullptr, 0);

    std::array<char, 16> text{};
    read_kernel_file("/proc/sys/kernel/tarv_internal_netif_num", std::span(text).first(text.size() - 1));
    const unsigned long count = std::min(std::strtoul(text.data(), nullptr, 10), 4ul);
    std::array<unsigned char, 24> macs{};
    for (unsigned long n = 1; n <= count; ++n) {
        char path[40];
        std::snprintf(path, sizeof path, "/proc/sys/kernel/tarv_mac_address%lu", n);
        if (read_kernel_file(path, text) < 12)
            die("a MAC address file is short");
        for (std::size_t i = 0; i < 6; ++i) {
            const char pair[3] = {text[2 * i], text[2 * i + 1], 0};
            macs[6 * (n - 1) + i] = static_cast<unsigned char>(std::strtoul(pair, nullptr, 16));
        }
    }
    crypto_generichash(digests.bytes.data() + 16, 16, macs.data(), 6 * count, nullptr, 0);

    crypto_generichash_state cpu;
    crypto_generichash_init(&cpu, nullptr, 0, 16);
    feed_cpu_lines(cpu);
    const auto hwcap = static_cast<std::uint32_t>(getauxval(AT_HWCAP));
    crypto_generichash_update(&cpu, reinterpret_cast<const unsigned char *>(&hwcap), sizeof hwcap);
    crypto_generichash_final(&cpu, digests.bytes.data() + 32, 16);
    crypto_generichash(key.data(), key.size(), digests.bytes.data(), digests.bytes.size(), nullptr, 0);
    sodium_memzero(&cpu, sizeof cpu);
}

// --- a context -----------------------------------------------------------

// The one guarded allocation a context needs: the context and its record
// with the key and nonce beside it; wiped and released on scope exit.
class GuardedContext {
public:
    GuardedContext()
    {
        if (bytes_ == nullptr)
            die("sodium_malloc failed");
    }
    GuardedContext(const GuardedContext &) = delete;
    GuardedContext &operator=(const GuardedContext &) = delete;
    ~GuardedContext() { sodium_free(bytes_); }

    std::span<unsigned char, record_size> record() const
    {
        return std::span<unsigned char, record_size>(bytes_ + sizeof(tarvpki_ctx), record_size);
    }
    std::span<unsigned char, 32> key() const { return std::span<unsigned char, 32>(record().data() + record_size, 32); }
    std::span<unsigned char, 24> nonce() const { return std::span<unsigned char, 24>(key().data() + 32, 24); }

private:
    static constexpr std::size_t size = sizeof(tarvpki_ctx) + record_size + 32 + 24;
    unsigned char *const bytes_ = static_cast<unsigned char *>(sodium_malloc(size));
};

// A Vault file opened into a record: the secretbox open and the check that
// the box key pair matches.
inline void open_record(std::span<const unsigned char, file_size> file, const GuardedContext &context)
{
    if (crypto_secretbox_open_easy(context.record().data(), file.data(), file.size(), context.nonce().data(),
                                   context.key().data()) != 0)
        die("the Vault file does not open");
    std::array<unsigned char, 32> pk{};
    crypto_scalarmult_base(pk.data(), context.record().data() + box_sk_at);
    if (sodium_memcmp(pk.data(), context.record().data() + box_pk_at, pk.size()) != 0)
        die("the box key pair does not match");
}

// The load's bare primitives: the key and nonce derived into the context,
// the Vault file opened and read by its path, and opened into the record.
inline void load_primitives(const GuardedContext &context)
{
    derive(context.key(), context.nonce());
    std::array<unsigned char, file_size> file{};
    const Fd fd(open(vault_path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || read(fd.get(), file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        die("cannot read the Vault file");
    open_record(file, context);
}

// The Vault folder opened and its lock taken; closing the lock's descriptor
// releases it.
struct Locked {
    Locked()
    {
        if (folder.get() < 0 || lock.get() < 0 || flock(lock.get(), LOCK_EX) != 0)
            die("cannot take the Vault's lock");
    }
    const Fd folder{open(vault_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const Fd lock{openat(folder.get(), lock_name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
};

// The Vault file at its name in the locked folder, read whole after a check
// that it is a regular file of the Vault's size; the descriptor stays open.
inline Fd read_vault(const Locked &locked, std::span<unsigned char, file_size> file)
{
    Fd fd(openat(locked.folder.get(), vault_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != file_size ||
        read(fd.get(), file.data(), file.size()) != static_cast<ssize_t>(file.size()))
        die("cannot read the Vault file");
    return fd;
}

// The floor of tarvpki_init on an existing Vault: the one allocation, the
// key and nonce, the lock, the file opened, examined and read, the record
// opened and its key pair checked, and owner and mode given through the
// descriptor that was read. The context's release is its destructor's.
inline void load(const GuardedContext &context)
{
    derive(context.key(), context.nonce());
    const Locked locked;
    std::array<unsigned char, file_size> file{};
    const Fd fd = read_vault(locked, file);
    open_record(file, context);
    if (fchown(fd.get(), 0, 0) != 0 || fchmod(fd.get(), 0400) != 0)
        die("cannot give the Vault to root");
}

// The floor of a flush: the record sealed, the lock, the identity at the
// name checked (a store replaces only a Vault of its own box key), a new
// file given to root with mode 0400, written and synced, renamed over the
// Vault, and the folder synced.
inline void store(const GuardedContext &context)
{
    std::array<unsigned char, file_size> file{}, old{};
    crypto_secretbox_easy(file.data(), context.record().data(), record_size, context.nonce().data(),
                          context.key().data());
    const Locked locked;
    read_vault(locked, old);
    Secret<record_size> there;
    if (crypto_secretbox_open_easy(there.bytes.data(), old.data(), old.size(), context.nonce().data(),
                                   context.key().data()) != 0 ||
        sodium_memcmp(there.bytes.data() + box_pk_at, context.record().data() + box_pk_at, 32) != 0)
        die("the Vault holds another identity");
    {
        const Fd fd(openat(locked.folder.get(), new_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400));
        if (fd.get() < 0 || fchown(fd.get(), 0, 0) != 0 || fchmod(fd.get(), 0400) != 0 ||
            write(fd.get(), file.data(), file.size()) != static_cast<ssize_t>(file.size()) || fsync(fd.get()) != 0)
            die("cannot write the new Vault file");
    }
    if (renameat(locked.folder.get(), new_name, locked.folder.get(), vault_name) != 0 ||
        fsync(locked.folder.get()) != 0)
        die("cannot replace the Vault file");
}

// --- messages ------------------------------------------------------------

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

// The floor of tarvpki_encrypt with its destroy: the key agreement computed
// once (shared), crypto_box_easy_afternm under a fresh random nonce into
// one guarded allocation, released again.
inline void seal(std::span<const unsigned char> message, std::span<const unsigned char, crypto_box_BEFORENMBYTES> shared)
{
    auto *rec = allocate_record<tarvpki_encrypted>(message.size() + crypto_box_MACBYTES);
    randombytes_buf(rec->nonce, sizeof rec->nonce);
    if (crypto_box_easy_afternm(rec->data, message.data(), message.size(), rec->nonce, shared.data()) != 0)
        die("crypto_box failed");
    sodium_free(rec);
}

// The floor of tarvpki_decrypt with its destroy: the opening twin into one
// guarded allocation, released again.
inline void open_sealed(std::span<const unsigned char> sealed, std::span<const unsigned char, crypto_box_NONCEBYTES> nonce,
                        std::span<const unsigned char, crypto_box_BEFORENMBYTES> shared)
{
    auto *rec = allocate_record<tarvpki_decrypted>(sealed.size() - crypto_box_MACBYTES);
    if (crypto_box_open_easy_afternm(rec->data, sealed.data(), sealed.size(), nonce.data(), shared.data()) != 0)
        die("crypto_box_open failed");
    sodium_free(rec);
}

}  // namespace floors
