// SPDX-License-Identifier: ISC
// What the Vault-loading fuzz targets share: aborting on a broken promise,
// putting bytes at the Vault path, giving a record a matching box key pair,
// and sealing a record into a Vault file under a key of the device the
// target runs in.
#pragma once

#include "device/device.h"
#include "support/support.h"
#include "vault/folder.h"
#include "vault/vault.h"

#include <sodium.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fuzz {

inline void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The paths of the Vault and of the set-aside file on the device the target
// runs in, from the library's names.
inline const std::string vault_path = std::string(tarvpki::vault_folder) + "/" + tarvpki::vault_name;
inline const std::string set_aside_path = std::string(tarvpki::vault_folder) + "/" + tarvpki::set_aside_name;

// Replaces whatever is at the Vault path (and the set-aside path) by `bytes`.
inline void write_vault(const std::vector<unsigned char> &bytes)
{
    ::unlink(set_aside_path.c_str());
    ::unlink(vault_path.c_str());
    const int fd = ::open(vault_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    check(::close(fd) == 0);
}

// Makes the record's box_pk the public key of its box_sk when `make_match`,
// and says whether the two match, as any record the library trusts must:
// the target's own computation, not the library's.
inline bool box_pair_matches(std::vector<unsigned char> &record, bool make_match)
{
    using namespace tarvpki;
    auto &fields = *reinterpret_cast<vault_record *>(record.data());
    if (make_match)
        crypto_scalarmult_base(fields.box_pk, fields.box_sk);
    SecretBuffer<crypto_box_PUBLICKEYBYTES> derived;
    crypto_scalarmult_base(derived.data(), fields.box_sk);
    return sodium_memcmp(derived.data(), fields.box_pk, derived.size()) == 0;
}

using KeyDerivation = int (*)(std::span<unsigned char, tarvpki::vault_key_size>);

// The 512-byte Vault file of the first 496 bytes of `record`, sealed under the
// key that `derive` gives on this device and the device's nonce.
inline std::vector<unsigned char> sealed_vault(KeyDerivation derive, const std::vector<unsigned char> &record)
{
    using namespace tarvpki;
    SecretBuffer<vault_key_size> key;
    SecretBuffer<vault_nonce_size> nonce;
    check(record.size() >= vault_record_size && sodium_init() >= 0 && derive(key.span()) &&
          vault_nonce_derive(nonce.data(), nonce.size()));
    std::vector<unsigned char> file(vault_file_size);
    vault_seal(std::span<unsigned char, vault_file_size>(file.data(), vault_file_size),
               std::span<const unsigned char, vault_record_size>(record.data(), vault_record_size), nonce.span(),
               key.span());
    return file;
}

}  // namespace fuzz
