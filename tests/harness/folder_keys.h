// SPDX-License-Identifier: ISC
// Keys of a test's own for the Vault-folder module and the tools built on
// it, in-process against a temporary folder: a current key, a legacy key
// whose derivations are counted, the nonce, and records of new identities
// sealed under either. No device identifier is read. For tests that link
// the library's internals (their headers come with them).
#pragma once

#include "vault/folder.h"
#include "vault/vault.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace folder_keys {

using Bytes = std::vector<unsigned char>;

inline constexpr std::array<unsigned char, tarvpki::vault_nonce_size> nonce = {7, 7, 7};
inline constexpr std::array<unsigned char, tarvpki::vault_key_size> current_key = {1, 2, 3};
inline constexpr std::array<unsigned char, tarvpki::vault_key_size> legacy_key = {9, 8, 7};

// How often derive_legacy ran, for a test to reset and count.
inline int legacy_derivations = 0;
inline int derive_legacy(std::span<unsigned char, tarvpki::vault_key_size> out)
{
    ++legacy_derivations;
    std::copy(legacy_key.begin(), legacy_key.end(), out.begin());
    return 1;
}

inline int legacy_unavailable(std::span<unsigned char, tarvpki::vault_key_size>) { return 0; }

// A record of a new identity: random bytes with a matching box key pair.
inline Bytes new_identity()
{
    Bytes record(tarvpki::vault_record_size);
    randombytes_buf(record.data(), record.size());
    crypto_box_keypair(record.data() + offsetof(tarvpki::vault_record, box_pk),
                       record.data() + offsetof(tarvpki::vault_record, box_sk));
    return record;
}

inline Bytes sealed(const Bytes &record, const std::array<unsigned char, tarvpki::vault_key_size> &key)
{
    Bytes file(tarvpki::vault_file_size);
    crypto_secretbox_easy(file.data(), record.data(), record.size(), nonce.data(), key.data());
    return file;
}

}  // namespace folder_keys
