// SPDX-License-Identifier: ISC
#include "oracle.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace oracle {
namespace {

// Reduces the serial, the network addresses and the CPU description to 16-byte BLAKE2b digests,
// then hashes the three together into the Vault key. The current and the legacy key differ only in
// the CPU digest; the nonce comes from the serial text alone. A source that is missing or does not
// parse travels up as nullopt, so no key is made from partial input. Sealing and opening take key
// and nonce as plain bytes and know nothing of devices.
Bytes blake2b(const Bytes &input, std::size_t size)
{
    Bytes out(size);
    crypto_generichash(out.data(), size, input.data(), input.size(), nullptr, 0);
    return out;
}

void append(Bytes &to, const Bytes &bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

std::optional<Bytes> serial_text(const harness::Identity &id)
{
    if (!id.serial)
        return std::nullopt;
    std::string text = *id.serial;
    if (!text.empty() && text.back() == '\n')  // the SDK stand-in drops one newline
        text.pop_back();
    // The cut to 36 comes after the newline is dropped, and the cut at a NUL comes last. An empty
    // serial still counts as present and hashes as zero bytes.
    text = text.substr(0, 36);
    if (const auto nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);
    return Bytes(text.begin(), text.end());
}

// scanf's "%llu" into 64 bits: optional white space, an optional sign,
// decimal digits; a value beyond 64 bits saturates, and a minus sign
// negates modulo 2^64 (as strtoull does).
std::optional<std::uint64_t> interface_count(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return std::nullopt;
    constexpr std::uint64_t most = ~std::uint64_t{0};
    std::uint64_t value = 0;
    bool saturated = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, so value never wraps. With 1844674407370955161 so far, a next
        // digit of 5 gives exactly the maximum, while 6 saturates; later digits are then read
        // without effect.
        saturated = saturated || value > (most - digit) / 10;
        value = saturated ? most : value * 10 + digit;
    }
    // Saturation wins over the sign. "-1" becomes 2^64 - 1, which netif_digest treats as a large
    // count, not as an error.
    return saturated || !negative ? value : ~value + 1;
}

// Six fields of one or two hex digits, white space allowed before each.
std::optional<Bytes> mac_address(const std::string &text)
{
    Bytes mac;
    std::size_t i = 0;
    for (int field = 0; field < 6; ++field) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
        unsigned value = 0;
        int digits = 0;
        // Stopping at two digits splits an unseparated address: "02A0C9..." gives 02, A0, C9. A
        // colon is neither white space nor a digit, so the field after it fails. Text after the
        // sixth field is ignored.
        while (digits < 2 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
            value = value * 16 + static_cast<unsigned>(std::stoi(std::string(1, text[i]), nullptr, 16));
            ++i;
            ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        mac.push_back(static_cast<unsigned char>(value));
    }
    return mac;
}

std::optional<Bytes> netif_digest(const harness::Identity &id)
{
    if (!id.netif_num)
        return std::nullopt;
    auto count = interface_count(*id.netif_num);
    if (!count || *count == 0)
        return std::nullopt;
    Bytes macs;
    // At most four addresses are read, however large the count. One missing or malformed address
    // among those counted voids the digest; those beyond the count are not looked at.
    for (std::uint64_t n = 0; n < std::min<std::uint64_t>(*count, 4); ++n) {
        if (!id.macs[n])
            return std::nullopt;
        auto mac = mac_address(*id.macs[n]);
        if (!mac)
            return std::nullopt;
        append(macs, *mac);
    }
    return blake2b(macs, 16);
}

std::vector<std::string> cpuinfo_lines(const harness::Identity &id)
{
    const std::string text = id.cpuinfo();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        // Each line keeps its newline, and a last line without one is kept as it is, so joining
        // the lines restores the text exactly; legacy_key relies on that.
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::optional<Bytes> cpu_digest(const harness::Identity &id, std::endian order)
{
    if (!id.hwcap)
        return std::nullopt;
    static const char *const keys[] = {"CPU implementer", "CPU architecture", "CPU variant",
                                       "CPU part", "CPU revision"};
    Bytes input;
    // Lines enter in file order, whole, and a key may stand anywhere in the line. The inner loop
    // does not stop at a match, so a line containing two of the keys is appended twice.
    for (const auto &line : cpuinfo_lines(id))
        for (const char *key : keys)
            if (line.find(key) != std::string::npos)
                append(input, Bytes(line.begin(), line.end()));
    // The word's four bytes as a machine of that byte order holds them.
    const auto word = static_cast<std::uint32_t>(*id.hwcap);
    Bytes bytes;
    // Shifting yields the lowest byte first on any host, so the digest for either order can be
    // computed on either kind of machine.
    for (unsigned shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<unsigned char>(word >> shift));
    if (order == std::endian::big)
        std::reverse(bytes.begin(), bytes.end());
    append(input, bytes);
    return blake2b(input, 16);
}

std::optional<Bytes> key_of(const harness::Identity &id, const std::optional<Bytes> &third)
{
    auto serial = serial_text(id);
    auto netif = netif_digest(id);
    if (!serial || !netif || !third)
        return std::nullopt;
    // The order serial, network, CPU is part of the derivation: 16 + 16 + 16 = 48 bytes go into
    // the final hash.
    Bytes input = blake2b(*serial, 16);
    append(input, *netif);
    append(input, *third);
    return blake2b(input, 32);
}

}  // namespace

std::optional<Bytes> current_key(const harness::Identity &id, std::endian order)
{
    return key_of(id, cpu_digest(id, order));
}

// Takes the whole cpuinfo text and no capability word, so it has no byte order and still yields a
// key when hwcap is absent.
std::optional<Bytes> legacy_key(const harness::Identity &id)
{
    Bytes whole;
    for (const auto &line : cpuinfo_lines(id))
        append(whole, Bytes(line.begin(), line.end()));
    return key_of(id, blake2b(whole, 16));
}

std::optional<Bytes> nonce(const harness::Identity &id)
{
    auto serial = serial_text(id);
    if (!serial)
        return std::nullopt;
    // BLAKE2b mixes the output length into its state, so these 24 bytes do not begin with the
    // 16-byte serial digest used for the key.
    return blake2b(*serial, 24);
}

Bytes seal(const Bytes &record, const Bytes &key, const Bytes &nonce_bytes)
{
    // The tag comes first, then the ciphertext: 16 + 496 = 512 bytes. The key must hold 32 bytes
    // and the nonce 24; neither size is checked here.
    Bytes file(record.size() + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(file.data(), record.data(), record.size(), nonce_bytes.data(), key.data());
    return file;
}

std::optional<Bytes> open(const Bytes &file, const Bytes &key, const Bytes &nonce_bytes)
{
    // Without this test the unsigned subtraction below would wrap for a file shorter than the tag.
    // A wrong key, a wrong nonce or altered bytes fail at the tag check instead.
    if (file.size() < crypto_secretbox_MACBYTES)
        return std::nullopt;
    Bytes record(file.size() - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(record.data(), file.data(), file.size(), nonce_bytes.data(), key.data()) != 0)
        return std::nullopt;
    return record;
}

Bytes fresh_record()
{
    if (sodium_init() < 0)
        std::abort();
    Bytes record(record_size);
    randombytes_buf(record.data(), record.size());
    // The fixed fields and key pairs must be written after the random fill, which covers the whole
    // record. What is not overwritten, such as the device secret and the peer keys, stays random.
    record[0] = 1;
    crypto_box_keypair(&record[box_pk_at], &record[box_sk_at]);
    // The copy in sign_pk is not needed further: libsodium's 64-byte secret key ends with the
    // public key, which therefore lands at 80 + 32 = 112, the record's sign_pk_at.
    unsigned char sign_pk[32];
    crypto_sign_keypair(sign_pk, &record[sign_sk_at]);
    std::memset(&record[uuid_at], 0, 16);
    return record;
}

// Copies the range; at + size must not exceed the size of bytes, as nothing here checks it.
Bytes slice(const Bytes &bytes, std::size_t at, std::size_t size)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
}

}  // namespace oracle
