// SPDX-License-Identifier: ISC
#include "device/device.h"

#include "support/support.h"

#include <tarvsdk.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace tarvpki {
namespace {

constexpr const char *netif_count_path = "/proc/sys/kernel/tarv_internal_netif_num";
constexpr const char *mac_path_format = "/proc/sys/kernel/tarv_mac_address%u";
constexpr const char *cpuinfo_path = "/proc/cpuinfo";
constexpr unsigned max_netifs = 4;
constexpr std::size_t mac_size = 6;
constexpr std::size_t serial_buffer_size = 36;
constexpr std::size_t mac_path_buffer_size = 39;
constexpr std::size_t digest_size = 16;
constexpr std::size_t small_file_size = 256;  // the count and MAC files

// The /proc/cpuinfo lines that identify the CPU, by a key they contain.
constexpr std::array<std::string_view, 5> cpuinfo_keys = {
    "CPU implementer", "CPU architecture", "CPU variant", "CPU part", "CPU revision",
};

using HashState = Secret<crypto_generichash_state>;

// One unsigned comparison covers both bounds of BLAKE2b's output range.
bool output_length_ok(std::size_t outlen)
{
    return outlen - crypto_generichash_BYTES_MIN <=
           crypto_generichash_BYTES_MAX - crypto_generichash_BYTES_MIN;
}

// A small text file taken with one plain read (the kernel's files give
// their few bytes whole to the first read, as they gave stdio's buffer) and
// NUL-terminated for the scanf-style parse that follows; what lies beyond
// the buffer is not looked at. false: it cannot be opened or the read fails.
template <std::size_t N>
bool read_text(const char *path, SecretBuffer<N> &text)
{
    UniqueFd file(sys(::open, path, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!file)
        return false;
    ssize_t got;
    do
        got = sys(::read, file.get(), text.data(), N - 1);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    text.data()[got] = 0;
    return true;
}

const char *as_text(const unsigned char *bytes) { return reinterpret_cast<const char *>(bytes); }

// The lines of /proc/cpuinfo, read with plain reads into one buffer that
// grows (from malloc, as a line reader's would) to hold the longest line.
// Each line comes with its newline where it has one.
class CpuinfoLines {
public:
    CpuinfoLines() : file_(sys(::open, cpuinfo_path, O_RDONLY | O_NOCTTY | O_CLOEXEC)) {}
    CpuinfoLines(const CpuinfoLines &) = delete;
    CpuinfoLines &operator=(const CpuinfoLines &) = delete;
    ~CpuinfoLines() { std::free(buffer_); }

    explicit operator bool() const { return bool(file_); }

    // The next line, or nothing at the end of the file or on a failure, which
    // failed() then tells apart.
    std::optional<std::string_view> next()
    {
        for (;;) {
            const std::string_view held(buffer_ + start_, end_ - start_);
            if (const auto newline = held.find('\n'); newline != std::string_view::npos) {
                start_ += newline + 1;
                return std::string_view(held.data(), newline + 1);
            }
            if (at_end_) {
                start_ = end_;
                return held.empty() ? std::nullopt : std::optional(held);
            }
            if (!read_more())
                return std::nullopt;
        }
    }

    bool failed() const { return failed_; }

private:
    // Moves the unfinished line to the front, grows the buffer when it is
    // full, and reads what follows. false: a read or the growth failed.
    bool read_more()
    {
        // Before the first read there is no buffer, and nothing to move.
        if (start_ != 0)
            std::memmove(buffer_, buffer_ + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
        if (end_ == capacity_) {
            const std::size_t grown = capacity_ == 0 ? first_capacity : capacity_ * 2;
            auto *bigger = static_cast<char *>(grown > capacity_ ? std::realloc(buffer_, grown) : nullptr);
            if (bigger == nullptr)
                return fail();
            buffer_ = bigger;
            capacity_ = grown;
        }
        ssize_t got;
        do
            got = sys(::read, file_.get(), buffer_ + end_, capacity_ - end_);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return fail();
        end_ += static_cast<std::size_t>(got);
        at_end_ = got == 0;
        return true;
    }

    bool fail()
    {
        failed_ = true;
        return false;
    }

    static constexpr std::size_t first_capacity = 4096;
    UniqueFd file_;
    char *buffer_ = nullptr;
    std::size_t capacity_ = 0, start_ = 0, end_ = 0;
    bool at_end_ = false, failed_ = false;
};

// Feeds /proc/cpuinfo into `state` line by line: every line whole, or only
// the lines holding a key of cpuinfo_keys, once per key they hold. false: the
// file cannot be opened, or a read (or the growth of the line buffer) fails
// before its end. A read cut short would digest part of the file and so
// derive another key, under which the Vault would be set aside, or a migrated
// Vault sealed, for good: it fails the derivation instead, leaving the Vault
// as it is.
bool hash_cpuinfo(crypto_generichash_state *state, bool identification_only)
{
    CpuinfoLines lines;
    if (!lines)
        return false;
    while (const auto line = lines.next()) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(line->data());
        if (!identification_only) {
            crypto_generichash_update(state, bytes, line->size());
            continue;
        }
        for (const auto key : cpuinfo_keys) {
            if (line->find(key) != std::string_view::npos)
                crypto_generichash_update(state, bytes, line->size());
        }
    }
    return !lines.failed();
}

// The serial number text from the system SDK, in a buffer cleared first; a
// serial number that fills the buffer has no terminator: all of it counts.
struct SerialNumber {
    SecretBuffer<serial_buffer_size> text;
    std::size_t length = 0;
};
bool read_serial(SerialNumber &serial)
{
    if (TARVLIBGetOriginalSerialNumber(reinterpret_cast<char *>(serial.text.data()), serial.text.size()) == -1)
        return false;
    serial.length = strnlen(reinterpret_cast<const char *>(serial.text.data()), serial.text.size());
    return true;
}

void hash_serial(const SerialNumber &serial, unsigned char *out, std::size_t outlen)
{
    crypto_generichash(out, outlen, serial.text.data(), serial.length, nullptr, 0);
}

// White space as isspace sees it in the C locale, which scanf skips.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c, unsigned base)
{
    const int value = c >= '0' && c <= '9' ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : 99;
    return static_cast<unsigned>(value) < base ? value : -1;
}

void report(Unreadable *unreadable, Unreadable::Source source, unsigned mac = 0)
{
    if (unreadable != nullptr)
        *unreadable = {source, mac};
}

// The MAC addresses' digest, saying which identifier failed.
int netif_digest(unsigned char *out, std::size_t outlen, Unreadable *unreadable)
{
    if (!output_length_ok(outlen))
        return 0;
    // The count as scanf's "%llu" reads it (white space, an optional sign,
    // digits; a value beyond 64 bits saturates): into 64 bits on every
    // machine, so that 32- and 64-bit machines agree on every text.
    SecretBuffer<small_file_size> text;
    std::uint64_t count = 0;
    if (!read_text(netif_count_path, text) || !scan_decimal(as_text(text.data()), count))
        count = 0;
    if (count > max_netifs)
        count = max_netifs;
    if (count == 0) {
        report(unreadable, Unreadable::netif_count);
        return 0;
    }

    // At most four addresses: a secret on the stack, wiped on every path.
    SecretBuffer<mac_size * max_netifs> macs;
    for (unsigned n = 1; n <= count; ++n) {
        std::array<char, mac_path_buffer_size> path{};
        std::array<unsigned, mac_size> fields{};
        const bool read = std::snprintf(path.data(), path.size(), mac_path_format, n) >= 0 &&
                          read_text(path.data(), text);
        const char *cursor = as_text(text.data());
        const bool parsed =
            read && std::all_of(fields.begin(), fields.end(), [&](unsigned &field) { return scan_hex_pair(cursor, field); });
        if (!parsed) {
            report(unreadable, Unreadable::mac_address, n);
            return 0;
        }
        unsigned char *mac = macs.data() + mac_size * (n - 1);
        for (std::size_t i = 0; i < mac_size; ++i)
            mac[i] = static_cast<unsigned char>(fields[i] & 0xFFu);
    }
    crypto_generichash(out, outlen, macs.data(), mac_size * count, nullptr, 0);
    return 1;
}

// The CPU digest, saying which identifier failed.
int cpu_digest(unsigned char *out, std::size_t outlen, Unreadable *unreadable)
{
    if (!output_length_ok(outlen))
        return 0;
    HashState state;
    crypto_generichash_init(state.get(), nullptr, 0, outlen);
    if (!hash_cpuinfo(state.get(), true)) {
        report(unreadable, Unreadable::cpuinfo);
        return 0;
    }

    const unsigned long hwcap = sys(::getauxval, static_cast<unsigned long>(AT_HWCAP));
    if (hwcap == 0 && errno == ENOENT) {
        report(unreadable, Unreadable::hwcap);
        return 0;
    }
    // The capability word enters as 4 bytes in the machine's own byte order;
    // where getauxval is wider than 32 bits, its low 32 bits, so a 64-bit
    // machine digests the same four bytes as a 32-bit one.
    const auto word = static_cast<std::uint32_t>(hwcap);
    crypto_generichash_update(state.get(), reinterpret_cast<const unsigned char *>(&word), sizeof word);
    crypto_generichash_final(state.get(), out, outlen);
    return 1;
}

// Feeds one device digest, taken at 16 bytes, into a key derivation.
template <typename Digest>
bool feed_digest(crypto_generichash_state *state, SecretBuffer<digest_size> &digest, Digest take)
{
    digest.clear();
    if (!take(digest.data(), digest.size()))
        return false;
    crypto_generichash_update(state, digest.data(), digest.size());
    return true;
}

// The current key from a serial number already read: its digest, then the
// network and CPU digests.
bool current_key_of(const SerialNumber &serial, std::span<unsigned char, vault_key_size> out,
                    Unreadable *unreadable = nullptr)
{
    HashState state;
    crypto_generichash_init(state.get(), nullptr, 0, out.size());
    SecretBuffer<digest_size> digest;
    const auto serial_digest = [&serial](unsigned char *to, std::size_t size) {
        hash_serial(serial, to, size);
        return 1;
    };
    const auto netif = [unreadable](unsigned char *to, std::size_t size) { return netif_digest(to, size, unreadable); };
    const auto cpu = [unreadable](unsigned char *to, std::size_t size) { return cpu_digest(to, size, unreadable); };
    if (!feed_digest(state.get(), digest, serial_digest) || !feed_digest(state.get(), digest, netif) ||
        !feed_digest(state.get(), digest, cpu))
        return false;
    crypto_generichash_final(state.get(), out.data(), out.size());
    return true;
}

}  // namespace

int device_serial_digest(unsigned char *out, std::size_t outlen)
{
    if (!output_length_ok(outlen))
        return 0;
    SerialNumber serial;
    if (!read_serial(serial))
        return 0;
    hash_serial(serial, out, outlen);
    return 1;
}

int vault_nonce_derive(unsigned char *out, std::size_t outlen)
{
    return device_serial_digest(out, outlen);
}

void unreadable_words(const Unreadable &unreadable, std::span<char> out)
{
    if (out.empty())
        return;
    std::array<char, mac_path_buffer_size> mac_path{};
    switch (unreadable.source) {
    case Unreadable::none:
        std::snprintf(out.data(), out.size(), "no identifier");
        break;
    case Unreadable::serial_number:
        std::snprintf(out.data(), out.size(), "the serial number (the system SDK gives none)");
        break;
    case Unreadable::netif_count:
        std::snprintf(out.data(), out.size(), "the count of internal interfaces (%s)", netif_count_path);
        break;
    case Unreadable::mac_address:
        std::snprintf(mac_path.data(), mac_path.size(), mac_path_format, unreadable.mac);
        std::snprintf(out.data(), out.size(), "the MAC address of internal interface %u (%s)", unreadable.mac,
                      mac_path.data());
        break;
    case Unreadable::cpuinfo:
        std::snprintf(out.data(), out.size(), "the CPU identification (%s)", cpuinfo_path);
        break;
    case Unreadable::hwcap:
        std::snprintf(out.data(), out.size(), "the hardware-capability word (AT_HWCAP)");
        break;
    }
}

bool scan_decimal(const char *text, std::uint64_t &value)
{
    while (is_space(*text))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (digit_value(*text, 10) < 0)
        return false;
    constexpr std::uint64_t most = UINT64_MAX;
    std::uint64_t n = 0;
    bool saturated = false;
    for (int digit; (digit = digit_value(*text, 10)) >= 0; ++text) {
        const auto d = static_cast<std::uint64_t>(digit);
        saturated = saturated || n > (most - d) / 10;
        n = n * 10 + d;
    }
    value = saturated ? most : negative ? 0 - n : n;
    return true;
}

bool scan_hex_pair(const char *&cursor, unsigned &value)
{
    const char *at = cursor;
    while (is_space(*at))
        ++at;
    int width = 2;
    bool negative = false;
    if (*at == '-' || *at == '+') {
        negative = *at == '-';
        ++at;
        --width;
    }
    bool digits = false;
    unsigned long n = 0;
    // A leading 0 is a digit; an x after it, within the width, a prefix.
    if (width != 0 && *at == '0') {
        ++at;
        --width;
        digits = true;
        if (width != 0 && (*at == 'x' || *at == 'X')) {
            ++at;
            --width;
        }
    }
    for (int digit; width != 0 && (digit = digit_value(*at, 16)) >= 0; ++at, --width) {
        n = n * 16 + static_cast<unsigned long>(digit);
        digits = true;
    }
    if (!digits)
        return false;
    value = static_cast<unsigned>(negative ? 0 - n : n);
    cursor = at;
    return true;
}

int device_netif_digest(unsigned char *out, std::size_t outlen) { return netif_digest(out, outlen, nullptr); }

int device_cpu_digest(unsigned char *out, std::size_t outlen) { return cpu_digest(out, outlen, nullptr); }

int vault_key_derive(std::span<unsigned char, vault_key_size> out)
{
    SerialNumber serial;
    return read_serial(serial) && current_key_of(serial, out) ? 1 : 0;
}

int vault_key_and_nonce_derive(std::span<unsigned char, vault_key_size> key,
                               std::span<unsigned char, vault_nonce_size> nonce, Unreadable *unreadable)
{
    SerialNumber serial;
    SecretBuffer<vault_key_size> derived;
    if (!read_serial(serial)) {
        report(unreadable, Unreadable::serial_number);
        return 0;
    }
    if (!current_key_of(serial, derived.span(), unreadable))
        return 0;
    std::memcpy(key.data(), derived.data(), key.size());
    hash_serial(serial, nonce.data(), nonce.size());
    return 1;
}

int legacy_vault_key_derive(std::span<unsigned char, vault_key_size> out)
{
    HashState state;
    crypto_generichash_init(state.get(), nullptr, 0, out.size());
    SecretBuffer<digest_size> digest;
    if (!feed_digest(state.get(), digest, device_serial_digest) ||
        !feed_digest(state.get(), digest, device_netif_digest))
        return 0;
    const auto whole_cpuinfo = [](unsigned char *cpu_digest, std::size_t size) {
        HashState cpuinfo;
        crypto_generichash_init(cpuinfo.get(), nullptr, 0, size);
        if (!hash_cpuinfo(cpuinfo.get(), false))
            return 0;
        crypto_generichash_final(cpuinfo.get(), cpu_digest, size);
        return 1;
    };
    if (!feed_digest(state.get(), digest, whole_cpuinfo))
        return 0;
    crypto_generichash_final(state.get(), out.data(), out.size());
    return 1;
}

}  // namespace tarvpki
