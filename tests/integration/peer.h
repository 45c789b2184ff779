// SPDX-License-Identifier: ISC
// The other side of an enrollment, made by the tests themselves with
// libsodium and libuuid: a peer's key pairs, the 16 UUID bytes that
// uuid_parse gives, and a device whose Vault holds a record the test knows.
#pragma once

#include "harness.h"
#include "oracle.h"

#include <sodium.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace peer {

using harness::Bytes;

struct Peer {
    Bytes box_pk = Bytes(crypto_box_PUBLICKEYBYTES);
    Bytes box_sk = Bytes(crypto_box_SECRETKEYBYTES);
    Bytes sign_pk = Bytes(crypto_sign_PUBLICKEYBYTES);
    Bytes sign_sk = Bytes(crypto_sign_SECRETKEYBYTES);
};

inline Peer make_peer()
{
    if (sodium_init() < 0)
        std::abort();
    Peer p;
    crypto_box_keypair(p.box_pk.data(), p.box_sk.data());
    crypto_sign_keypair(p.sign_pk.data(), p.sign_sk.data());
    return p;
}

// The enrollment UUID as libuuid parses it (empty when it does not parse).
inline Bytes uuid_bytes(const std::string &text)
{
    uuid_t parsed;
    if (uuid_parse(text.c_str(), parsed) != 0)
        return {};
    return Bytes(parsed, parsed + sizeof parsed);
}

// The probe command that enrolls the device under the UUID text `uuid` with
// the peer keys given as hex text, on context `slot` (0: the default one).
inline std::string activate(const std::string &uuid, const std::string &box_pk, const std::string &sign_pk,
                            unsigned slot = 0)
{
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on
    // "literal" + std::string.
    std::string command = "activate";
    if (slot)
        command.append("@").append(std::to_string(slot));
    return command.append(":").append(uuid).append(":").append(box_pk).append(":").append(sign_pk);
}

// The probe command that enrolls the device with the peer under `uuid`.
inline std::string activate(const std::string &uuid, const Peer &p, unsigned slot = 0)
{
    return activate(uuid, harness::hex(p.box_pk), harness::hex(p.sign_pk), slot);
}

// Writes `record` as the device's Vault file, sealed by the oracle.
inline void plant(const harness::Device &device, const Bytes &record)
{
    harness::write_file(device.vault_path(),
                        oracle::seal(record, *oracle::current_key(device.id), *oracle::nonce(device.id)), 0400);
}

// `record` enrolled with the peer under `uuid`.
inline Bytes enroll(Bytes record, const Peer &p, const std::string &uuid)
{
    const Bytes id = uuid_bytes(uuid);
    std::copy(id.begin(), id.end(), record.begin() + oracle::uuid_at);
    std::copy(p.box_pk.begin(), p.box_pk.end(), record.begin() + oracle::peer_box_pk_at);
    std::copy(p.sign_pk.begin(), p.sign_pk.end(), record.begin() + oracle::peer_sign_pk_at);
    return record;
}

// The device's Vault record as the oracle opens it; empty when it does not.
inline Bytes stored_record(const harness::Device &device)
{
    const auto file = harness::read_file(device.vault_path());
    if (!file)
        return {};
    const auto record = oracle::open(*file, *oracle::current_key(device.id), *oracle::nonce(device.id));
    return record.value_or(Bytes{});
}

inline std::string field(const Bytes &record, std::size_t at, std::size_t size)
{
    return harness::hex(oracle::slice(record, at, size));
}

}  // namespace peer
