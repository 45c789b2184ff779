// SPDX-License-Identifier: ISC
#include "device/device.h"

#include "support/support.h"

#include <tarvsdk.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/auxv.h>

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

// Reads /proc/cpuinfo line by line into `state`: every line whole, or only
// the lines holding a key of cpuinfo_keys, once per key they hold. false: the
// file cannot be opened, or a read fails before its end. A read cut short
// would digest part of the file and so derive another key, under which the
// Vault would be set aside, or a migrated Vault sealed, for good: it fails
// the derivation instead, leaving the Vault as it is.
bool hash_cpuinfo(crypto_generichash_state *state, bool identification_only)
{
    UniqueFile file(cpuinfo_path);
    if (!file)
        return false;
    char *line = nullptr;
    std::size_t capacity = 0;
    ssize_t length;
    // The end of the file leaves errno as it was; a failing read sets it.
    while ((errno = 0, length = getdelim(&line, &capacity, '\n', file.get())) > 0) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(line);
        const auto size = static_cast<std::size_t>(length);
        if (!identification_only) {
            crypto_generichash_update(state, bytes, size);
            continue;
        }
        const std::string_view text(line, size);
        for (const auto key : cpuinfo_keys) {
            if (text.find(key) != std::string_view::npos)
                crypto_generichash_update(state, bytes, size);
        }
    }
    const bool read_whole = errno == 0 && !std::ferror(file.get());
    std::free(line);
    return read_whole;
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

}  // namespace

int device_serial_digest(unsigned char *out, std::size_t outlen)
{
    if (!output_length_ok(outlen))
        return 0;
    SecretBuffer<serial_buffer_size> serial;
    if (TARVLIBGetOriginalSerialNumber(reinterpret_cast<char *>(serial.data()), serial.size()) == -1)
        return 0;
    // A serial number that fills the buffer has no terminator: take all of it.
    const std::size_t length = strnlen(reinterpret_cast<const char *>(serial.data()), serial.size());
    crypto_generichash(out, outlen, serial.data(), length, nullptr, 0);
    return 1;
}

int vault_nonce_derive(unsigned char *out, std::size_t outlen)
{
    return device_serial_digest(out, outlen);
}

int device_netif_digest(unsigned char *out, std::size_t outlen)
{
    if (!output_length_ok(outlen))
        return 0;
    unsigned count = 0;
    {
        UniqueFile file(netif_count_path);
        if (!file)
            return 0;
        if (std::fscanf(file.get(), "%u", &count) != 1)
            count = 0;
    }
    if (count > max_netifs)
        count = max_netifs;
    if (count == 0)
        return 0;

    GuardedBytes macs(mac_size * count);
    if (!macs)
        return 0;
    for (unsigned n = 1; n <= count; ++n) {
        std::array<char, mac_path_buffer_size> path{};
        if (std::snprintf(path.data(), path.size(), mac_path_format, n) < 0)
            return 0;
        UniqueFile file(path.data());
        if (!file)
            return 0;
        std::array<unsigned, mac_size> fields{};
        if (std::fscanf(file.get(), "%02x%02x%02x%02x%02x%02x", &fields[0], &fields[1],
                        &fields[2], &fields[3], &fields[4], &fields[5]) != static_cast<int>(mac_size))
            return 0;
        unsigned char *mac = macs.data() + mac_size * (n - 1);
        for (std::size_t i = 0; i < mac_size; ++i)
            mac[i] = static_cast<unsigned char>(fields[i] & 0xFFu);
    }
    crypto_generichash(out, outlen, macs.data(), macs.size(), nullptr, 0);
    return 1;
}

int device_cpu_digest(unsigned char *out, std::size_t outlen)
{
    if (!output_length_ok(outlen))
        return 0;
    HashState state;
    crypto_generichash_init(state.get(), nullptr, 0, outlen);
    if (!hash_cpuinfo(state.get(), true))
        return 0;

    errno = 0;
    const unsigned long hwcap = getauxval(AT_HWCAP);
    if (hwcap == 0 && errno == ENOENT)
        return 0;
    // The capability word enters as 4 bytes in the machine's own byte order;
    // where getauxval is wider than 32 bits, its low 32 bits, so a 64-bit
    // machine digests the same four bytes as a 32-bit one.
    const auto word = static_cast<std::uint32_t>(hwcap);
    crypto_generichash_update(state.get(), reinterpret_cast<const unsigned char *>(&word), sizeof word);
    crypto_generichash_final(state.get(), out, outlen);
    return 1;
}

int vault_key_derive(std::span<unsigned char, vault_key_size> out)
{
    HashState state;
    crypto_generichash_init(state.get(), nullptr, 0, out.size());
    SecretBuffer<digest_size> digest;
    if (!feed_digest(state.get(), digest, device_serial_digest) ||
        !feed_digest(state.get(), digest, device_netif_digest) ||
        !feed_digest(state.get(), digest, device_cpu_digest))
        return 0;
    crypto_generichash_final(state.get(), out.data(), out.size());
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
