// SPDX-License-Identifier: ISC
// An independent derivation of the Vault key and nonce from a simulated
// device's identifiers, and of the Vault file format, written apart from the
// library on purpose: tests compare the library's files against it.
#pragma once

#include "harness.h"

#include <bit>
#include <optional>

namespace oracle {

using harness::Bytes;

// nullopt when the identifiers do not yield a key (a source is missing or
// malformed). The current key takes the capability word in a byte order:
// that of this machine unless another is asked for.
std::optional<Bytes> current_key(const harness::Identity &id, std::endian order = std::endian::native);
std::optional<Bytes> legacy_key(const harness::Identity &id);
std::optional<Bytes> nonce(const harness::Identity &id);

// The 512-byte Vault file of a 496-byte record, and back.
Bytes seal(const Bytes &record, const Bytes &key, const Bytes &nonce);
std::optional<Bytes> open(const Bytes &file, const Bytes &key, const Bytes &nonce);

// A record as a device would create it: random, version 1, matching key
// pairs, nil UUID.
Bytes fresh_record();

// Field offsets of the record.
inline constexpr std::size_t box_pk_at = 16, box_sk_at = 48, sign_sk_at = 80, sign_pk_at = 112,
                             device_secret_at = 144, uuid_at = 208, peer_box_pk_at = 224,
                             peer_sign_pk_at = 256, record_size = 496, file_size = 512;

Bytes slice(const Bytes &bytes, std::size_t at, std::size_t size);

}  // namespace oracle
