// SPDX-License-Identifier: ISC
// Sealing and opening keep the key agreement of box_sk and peer_box_pk
// between calls. Whatever is kept, every output must be byte for byte what
// crypto_box_easy and crypto_box_open_easy give for the box_sk and the peer
// key the record holds at that moment, and the same nonce; after a change of
// either key the old one must no longer be used; and a low-order peer key
// fails as crypto_box does, and leaves nothing behind that a later round
// could use.
#include "harness.h"
#include "oracle.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <optional>
#include <string>
#include <vector>

using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::unhex;
using peer::Peer;

namespace {

const std::string first_uuid = "6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3";
const std::string second_uuid = "0b8e5a3c-1f2d-4e6a-9b7c-0d1e2f3a4b5c";
const Bytes low_order_key(crypto_box_PUBLICKEYBYTES, 0);

Bytes random_bytes(std::size_t size)
{
    Bytes b(size);
    if (size != 0)
        randombytes_buf(b.data(), b.size());
    return b;
}

// crypto_box_easy of `message` under `nonce` from `sk` to `pk`; nullopt when
// crypto_box refuses the keys.
std::optional<Bytes> box(const Bytes &message, const Bytes &nonce, const Bytes &pk, const Bytes &sk)
{
    Bytes out(message.size() + crypto_box_MACBYTES);
    if (crypto_box_easy(out.data(), message.data(), message.size(), nonce.data(), pk.data(), sk.data()) != 0)
        return std::nullopt;
    return out;
}

std::optional<Bytes> box_open(const Bytes &sealed, const Bytes &nonce, const Bytes &pk, const Bytes &sk)
{
    Bytes out(sealed.size() - crypto_box_MACBYTES);
    if (crypto_box_open_easy(out.data(), sealed.data(), sealed.size(), nonce.data(), pk.data(), sk.data()) != 0)
        return std::nullopt;
    return out;
}

// One round on the context with the keys `device_sk` and `peer_pk` in the
// record: seal a message, and open two ciphertexts under a nonce of the
// test's: one sealed for the device's key pair by the round's peer, one that
// the keys of the round must not open (from a stale peer, or for a stale
// device key pair). The expected results are crypto_box's own.
struct Round {
    const char *name;
    std::vector<std::string> change;  // commands that put the round's keys into the record
    Bytes device_sk, peer_pk;
    Bytes message, nonce;
    Bytes for_device;  // a ciphertext for the device from the round's peer
    Bytes stale;       // one from a peer or for a key pair the record no longer holds
};

std::vector<std::string> commands_of(const Round &r)
{
    std::vector<std::string> commands = r.change;
    commands.push_back("encrypt:" + hex(r.message));
    commands.push_back("decrypt:" + hex(r.for_device) + ":" + hex(r.nonce));
    commands.push_back("decrypt:" + hex(r.stale) + ":" + hex(r.nonce));
    return commands;
}

// Judges the round's lines (encrypt number `nth`, decrypt numbers 2nth and
// 2nth + 1) against crypto_box with the round's keys.
void judge(const harness::Result &run, const Round &r, unsigned nth)
{
    const Bytes &box_sk = r.device_sk;
    SCOPED_TRACE(r.name);
    const auto &sealed = run.line("encrypt", nth);
    const auto &opened = run.line("decrypt", 2 * nth);
    const auto &stale = run.line("decrypt", 2 * nth + 1);
    const auto expected_open = box_open(r.for_device, r.nonce, r.peer_pk, box_sk);
    const auto expected_stale = box_open(r.stale, r.nonce, r.peer_pk, box_sk);
    ASSERT_FALSE(expected_stale.has_value()) << "the stale ciphertext must not open for the round's peer";
    if (!box(r.message, r.nonce, r.peer_pk, box_sk)) {  // crypto_box refuses these keys
        EXPECT_EQ(sealed.number("rc"), 0);
        EXPECT_EQ(sealed.number("error"), TARVPKI_E_ENCRYPT);
    } else {
        ASSERT_EQ(sealed.number("rc"), 1);
        EXPECT_EQ(sealed.number("error"), 0);
        const auto expected_seal = box(r.message, unhex(sealed["nonce"]), r.peer_pk, box_sk);
        EXPECT_EQ(sealed["data"], hex(*expected_seal)) << "crypto_box_easy's bytes for the same nonce";
    }
    if (!expected_open) {
        EXPECT_EQ(opened.number("rc"), 0);
        EXPECT_EQ(opened.number("error"), TARVPKI_E_DECRYPT);
    } else {
        ASSERT_EQ(opened.number("rc"), 1);
        EXPECT_EQ(opened.number("error"), 0);
        EXPECT_EQ(opened["data"], hex(*expected_open));
        EXPECT_EQ(opened["data"], hex(r.message));
    }
    EXPECT_EQ(stale.number("rc"), 0) << "opened with a key the record no longer holds";
    EXPECT_EQ(stale.number("error"), TARVPKI_E_DECRYPT);
}

TEST(BoxAgreement, OutputsAreCryptoBoxsForTheKeysTheRecordHoldsNow)
{
    const Peer first = peer::make_peer(), second = peer::make_peer(), third = peer::make_peer();
    const Peer new_pair = peer::make_peer();  // the device's box keys, written through the fields
    Device device;
    const Bytes record = peer::enroll(oracle::fresh_record(), first, first_uuid);
    peer::plant(device, record);
    const Bytes device_pk = oracle::slice(record, oracle::box_pk_at, 32);
    const Bytes device_sk = oracle::slice(record, oracle::box_sk_at, 32);
    const Bytes nonce = random_bytes(crypto_box_NONCEBYTES);
    // A peer's ciphertext for a device public key (the peer's side, with its own keys).
    const auto from = [&](const Peer &p, const Bytes &to, const Bytes &message) {
        return *box(message, nonce, to, p.box_sk);
    };
    const Bytes &pk = new_pair.box_pk, &sk = new_pair.box_sk;
    const Bytes m1 = random_bytes(1), m2 = random_bytes(1000), m3 = random_bytes(64), m4 = random_bytes(0);
    // The first peer's key with other bytes in its second half. Nobody knows
    // its secret key, but the agreement is symmetric: a ciphertext from the
    // device's secret key to it is one from it to the device.
    Bytes first_half_kept = first.box_pk;
    randombytes_buf(first_half_kept.data() + 16, 16);

    const std::vector<Round> rounds = {
        {"the planted peer, first use by sealing",
         {}, device_sk, first.box_pk, m1, nonce, from(first, device_pk, m1), from(second, device_pk, m1)},
        {"a device key pair written through box_sk and box_pk",
         {"box-sk:" + hex(sk), "box-pk:" + hex(pk)}, sk, first.box_pk, m2, nonce, from(first, pk, m2),
         from(first, device_pk, m2)},
        {"a new activation after deactivate",
         {"deactivate", peer::activate(second_uuid, second)}, sk, second.box_pk, m2, nonce, from(second, pk, m2),
         from(first, pk, m2)},
        {"a key written through the context's field",
         {"peer-box-pk:" + hex(third.box_pk)}, sk, third.box_pk, m3, nonce, from(third, pk, m3), from(second, pk, m3)},
        {"back to the first peer through the field",
         {"peer-box-pk:" + hex(first.box_pk)}, sk, first.box_pk, m4, nonce, from(first, pk, m4), from(third, pk, m4)},
        {"a key that differs from the first peer's in its second half only",
         {"peer-box-pk:" + hex(first_half_kept)}, sk, first_half_kept, m3, nonce, *box(m3, nonce, first_half_kept, sk),
         from(first, pk, m3)},
        {"a low-order key through the field",
         {"peer-box-pk:" + hex(low_order_key)}, sk, low_order_key, m1, nonce, from(first, pk, m1),
         from(second, pk, m1)},
        {"after the low-order key, the second peer again",
         {"peer-box-pk:" + hex(second.box_pk)}, sk, second.box_pk, m2, nonce, from(second, pk, m2),
         from(first, pk, m2)},
        {"a low-order key by activation",
         {"deactivate", peer::activate(first_uuid, Peer{low_order_key, first.box_sk, first.sign_pk, first.sign_sk})},
         sk, low_order_key, m3, nonce, from(first, pk, m3), from(second, pk, m3)},
        {"after the low-order key, back to the peer used just before it",
         {"peer-box-pk:" + hex(second.box_pk)}, sk, second.box_pk, m4, nonce, from(second, pk, m4),
         from(first, pk, m4)},
    };
    std::vector<std::string> commands = {"init", "show"};
    for (const Round &r : rounds) {
        const auto more = commands_of(r);
        commands.insert(commands.end(), more.begin(), more.end());
    }
    commands.push_back("show");
    commands.push_back("free");
    const auto run = device.probe(commands);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.line("show")["box_sk"], hex(device_sk));
    ASSERT_EQ(run.line("show")["box_pk"], hex(device_pk));
    for (unsigned nth = 0; nth < rounds.size(); ++nth)
        judge(run, rounds[nth], nth);
    EXPECT_EQ(run.line("show", 1)["box_sk"], hex(sk));
    EXPECT_EQ(run.line("show", 1)["box_pk"], hex(pk));
    EXPECT_EQ(run.line("show", 1)["peer_box_pk"], hex(second.box_pk));
}

TEST(BoxAgreement, FirstUseByOpeningAndPerContext)
{
    // Two contexts on one Vault: one opens first, the other seals first, and
    // a change of peer on one leaves the other's peer as it is.
    const Peer first = peer::make_peer(), second = peer::make_peer();
    Device device;
    const Bytes record = peer::enroll(oracle::fresh_record(), first, first_uuid);
    peer::plant(device, record);
    const Bytes device_pk = oracle::slice(record, oracle::box_pk_at, 32);
    const Bytes box_sk = oracle::slice(record, oracle::box_sk_at, 32);
    const Bytes nonce = random_bytes(crypto_box_NONCEBYTES), message = random_bytes(48);
    const Bytes from_first = *box(message, nonce, device_pk, first.box_sk);
    const Bytes from_second = *box(message, nonce, device_pk, second.box_sk);
    const auto run = device.probe({"init@0", "init@1", "show@0",
                                   "decrypt@0:" + hex(from_first) + ":" + hex(nonce),
                                   "encrypt@1:" + hex(message),
                                   "peer-box-pk@1:" + hex(second.box_pk),
                                   "decrypt@1:" + hex(from_second) + ":" + hex(nonce),
                                   "decrypt@0:" + hex(from_second) + ":" + hex(nonce),
                                   "encrypt@0:" + hex(message), "free@0", "free@1"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.line("show")["box_sk"], hex(box_sk));
    EXPECT_EQ(run.line("decrypt", 0)["data"], hex(message)) << "first use by opening";
    const auto &sealed_1 = run.line("encrypt", 0);
    EXPECT_EQ(sealed_1["data"], hex(*box(message, unhex(sealed_1["nonce"]), first.box_pk, box_sk)));
    EXPECT_EQ(run.line("decrypt", 1)["data"], hex(message)) << "context 1 follows its new peer";
    EXPECT_EQ(run.line("decrypt", 2).number("error"), TARVPKI_E_DECRYPT) << "context 0 still has the first peer";
    const auto &sealed_0 = run.line("encrypt", 1);
    EXPECT_EQ(sealed_0["data"], hex(*box(message, unhex(sealed_0["nonce"]), first.box_pk, box_sk)));
}

}  // namespace
