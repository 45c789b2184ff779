// SPDX-License-Identifier: ISC
// Device binding: the device's identifiers turned into the Vault key and
// nonce. Nothing is stored; every call reads the identifiers afresh.
//
// Every operation returns 1 on success and 0 on failure, gives no reason, and
// writes its output only on success. The digests and the nonce accept output
// lengths from 16 to 64 bytes (BLAKE2b's range).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvpki {

inline constexpr std::size_t vault_key_size = 32;
inline constexpr std::size_t vault_nonce_size = 24;

// BLAKE2b of the factory serial number text from the system SDK.
int device_serial_digest(unsigned char *out, std::size_t outlen);
// BLAKE2b of the MAC addresses of the internal interfaces (1 to 4).
int device_netif_digest(unsigned char *out, std::size_t outlen);
// BLAKE2b of the CPU identification lines of /proc/cpuinfo and the
// hardware-capability word.
int device_cpu_digest(unsigned char *out, std::size_t outlen);

// The Vault nonce: BLAKE2b of the serial number text (callers pass 24).
int vault_nonce_derive(unsigned char *out, std::size_t outlen);
// The current Vault key: BLAKE2b-256 of the three 16-byte device digests.
int vault_key_derive(std::span<unsigned char, vault_key_size> out);
// Which identifier a derivation could not read, for a command to name it.
struct Unreadable {
    enum Source : unsigned char { none, serial_number, netif_count, mac_address, cpuinfo, hwcap } source = none;
    unsigned mac = 0;  // mac_address: the interface, 1 to 4
};
// The two scanf conversions the kernel's identifier texts are read with,
// made as glibc's sscanf makes them on a NUL-terminated text, without
// stdio's machinery: "%llu" (white space skipped, an optional sign, decimal
// digits; the value as strtoull gives it, saturated, a minus sign negating
// it), and one "%02x" from *cursor, which it moves past what the conversion
// took (white space skipped, then at most two characters: a sign, a "0x"
// prefix and hexadecimal digits count toward them; the value as strtoul
// gives it). false where sscanf would convert nothing.
bool scan_decimal(const char *text, std::uint64_t &value);
bool scan_hex_pair(const char *&cursor, unsigned &value);

// The words for an identifier that could not be read, with its source, such
// as "the MAC address of internal interface 2
// (/proc/sys/kernel/tarv_mac_address2)", into `out` (NUL-terminated, cut
// to fit).
void unreadable_words(const Unreadable &unreadable, std::span<char> out);

// The current Vault key and the Vault nonce (24 bytes) from one reading of
// the serial number: what vault_key_derive and vault_nonce_derive give, for
// the load, which needs both. Writes both or neither; on failure says, when
// asked, which identifier could not be read.
int vault_key_and_nonce_derive(std::span<unsigned char, vault_key_size> key,
                               std::span<unsigned char, vault_nonce_size> nonce, Unreadable *unreadable = nullptr);
// The legacy Vault key: as the current one, but with the 16-byte BLAKE2b of
// the whole of /proc/cpuinfo in place of the CPU digest.
int legacy_vault_key_derive(std::span<unsigned char, vault_key_size> out);

}  // namespace tarvpki
