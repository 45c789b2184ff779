// SPDX-License-Identifier: ISC
// Sealing messages for the peer and opening its answers: interoperability
// with a peer that has its own libsodium key pair, the order and exact edges
// of the argument tests, forged input, and failing allocations that leave
// nothing behind. The peer's side of every exchange is the test's own code.
#include "harness.h"
#include "oracle.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>

using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::read_file;
using harness::unhex;
using peer::Peer;

namespace {

// The same id in text form serves records planted by the test and activations through the library.
// The device shows it as the hex of its 16 raw bytes, so it is compared through peer::uuid_bytes.
const std::string uuid = "6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3";
// Position 0 stands for every call, and "none" lets each one succeed, so these two commands only
// make the calls countable. "calls:mmap" and "calls:munmap" read the counts later.
constexpr const char *count_maps = "fault:mmap:0:none";
constexpr const char *count_unmaps = "fault:munmap:0:none";

// A device whose Vault is enrolled with `p`; returns the record it holds.
Bytes enrolled_device(const Device &device, const Peer &p)
{
    // The test builds and plants the record itself, so it knows the device's public key without
    // asking the library. A later mismatch then points at the library and not at a shared helper
    // on the device's side.
    const Bytes record = peer::enroll(oracle::fresh_record(), p, uuid);
    peer::plant(device, record);
    return record;
}

Bytes device_box_pk(const Bytes &record) { return oracle::slice(record, oracle::box_pk_at, 32); }

// The peer opens what the device sealed for it.
std::optional<Bytes> peer_open(const Peer &p, const Bytes &device_pk, const Bytes &sealed, const Bytes &nonce)
{
    // A sealed message is at least its 16-byte tag. Without this test the subtraction below would
    // wrap for 15 bytes to a huge size, and a short nonce would be read past its end. Exactly 16
    // bytes pass and stand for an empty message.
    if (sealed.size() < crypto_box_MACBYTES || nonce.size() != crypto_box_NONCEBYTES)
        return std::nullopt;
    Bytes message(sealed.size() - crypto_box_MACBYTES);
    // The shared key comes from the device's public and the peer's secret key, so this succeeds
    // only if the device sealed with the matching pair. Failure is returned as nullopt, which
    // keeps it apart from an empty message that opened.
    if (crypto_box_open_easy(message.data(), sealed.data(), sealed.size(), nonce.data(), device_pk.data(),
                             p.box_sk.data()) != 0)
        return std::nullopt;
    return message;
}

// The data holds the 16-byte tag first and then the encrypted message, as crypto_box_easy lays it
// out. The forgery test picks the bytes it alters by this order.
struct Sealed {
    Bytes data, nonce;
};

// The peer seals a message for the device.
Sealed peer_seal(const Peer &p, const Bytes &device_pk, const Bytes &message)
{
    Sealed s{Bytes(message.size() + crypto_box_MACBYTES), Bytes(crypto_box_NONCEBYTES)};
    randombytes_buf(s.nonce.data(), s.nonce.size());
    // A failure is recorded without ending the function, since the ASSERT macros return without a
    // value and cannot be used in a function that returns one.
    EXPECT_EQ(crypto_box_easy(s.data.data(), message.data(), message.size(), s.nonce.data(), device_pk.data(),
                              p.box_sk.data()),
              0);
    return s;
}

Bytes message_of(std::size_t size)
{
    Bytes m(size);
    // The data() of an empty vector may be a null pointer, so nothing is asked of libsodium for
    // size 0.
    if (size != 0)
        randombytes_buf(m.data(), m.size());
    return m;
}

// Builds the probe's command from two hex fields, data and nonce. A caller may append ":" and a
// number to claim a length other than that of the data, as the shortened case of the forgery test
// does.
std::string decrypt(const Sealed &s) { return "decrypt:" + hex(s.data) + ":" + hex(s.nonce); }

TEST(Messages, SealedRecordsOpenAtThePeer)
{
    const Peer p = peer::make_peer();
    // Size 0 is the edge where the sealed data is the tag alone. The sealed length is the message
    // plus 16, so 31 bytes must be reported as 47.
    for (std::size_t size : {0u, 1u, 31u, 1000u}) {
        SCOPED_TRACE(size);
        Device device;
        const Bytes record = enrolled_device(device, p);
        const Bytes message = message_of(size);
        // One message is sealed twice in one context, so message and keys are equal and only the
        // nonce can make the two results differ. For size 0 it is the tags that must differ.
        const auto run = device.probe({"init", "encrypt:" + hex(message), "encrypt:" + hex(message), "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        for (unsigned nth : {0u, 1u}) {
            const auto &sealed = run.line("encrypt", nth);
            ASSERT_EQ(sealed.number("rc"), 1);
            EXPECT_EQ(sealed.number("error"), 0);
            EXPECT_EQ(sealed["len"], std::to_string(size + 16));
            const auto opened = peer_open(p, device_box_pk(record), unhex(sealed["data"]), unhex(sealed["nonce"]));
            ASSERT_TRUE(opened.has_value()) << "the peer cannot open the record";
            EXPECT_EQ(hex(*opened), hex(message));
        }
        EXPECT_NE(run.line("encrypt", 0)["nonce"], run.line("encrypt", 1)["nonce"]) << "a fresh nonce every time";
        EXPECT_NE(run.line("encrypt", 0)["data"], run.line("encrypt", 1)["data"]);
    }
}

TEST(Messages, PeerMessagesOpenOnTheDevice)
{
    const Peer p = peer::make_peer();
    Device device;
    const Bytes record = enrolled_device(device, p);
    const Bytes empty, small = message_of(1), larger = message_of(1500);
    // Only the device's public key from the planted record is needed to seal, so all three
    // messages are ready before the probe starts. They are sealed to the device's long-term key
    // and not to anything made by this run.
    const auto run = device.probe({"init", decrypt(peer_seal(p, device_box_pk(record), empty)),
                                   decrypt(peer_seal(p, device_box_pk(record), small)),
                                   decrypt(peer_seal(p, device_box_pk(record), larger)), "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    unsigned nth = 0;
    for (const Bytes *message : {&empty, &small, &larger}) {
        // The index counts the lines of this verb alone, in the order the commands were given, so
        // the loop's order must match that of the commands above.
        const auto &opened = run.line("decrypt", nth++);
        EXPECT_EQ(opened.number("rc"), 1);
        EXPECT_EQ(opened.number("error"), 0);
        EXPECT_EQ(opened["len"], std::to_string(message->size()));
        EXPECT_EQ(opened["data"], hex(*message));
    }
}

TEST(Messages, RecordsOpenOnTheirOwnContextAndOutliveIt)
{
    Device device;  // no Vault file: a fresh record with a random peer key
    const Bytes message = message_of(40);
    // The test does not know the secret key of a random peer, so the context has to open its own
    // record. That works because crypto_box derives the same shared key for both directions.
    // "records" is asked twice, after the context is freed and again after the records are
    // destroyed, to show that their life does not depend on the context.
    const auto run = device.probe({"init", "encrypt:" + hex(message), "reopen", "free", "records", "destroy", "records"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("reopen").number("rc"), 1);
    EXPECT_EQ(run.line("reopen")["data"], hex(message));
    const auto &kept = run.line("records", 0);
    EXPECT_EQ(kept["sealed_data"], run.line("encrypt")["data"]) << "readable after tarvpki_free";
    EXPECT_EQ(kept["sealed_nonce"], run.line("encrypt")["nonce"]);
    EXPECT_EQ(kept["opened_data"], hex(message));
    EXPECT_EQ(run.line("records", 1)["sealed_rc"], "0") << "destroyed after tarvpki_free";
}

TEST(Messages, AfterDeactivateMessagesStillSealToTheFormerPeer)
{
    const Peer p = peer::make_peer();
    Device device;
    const Bytes record = enrolled_device(device, p);
    const Bytes message = message_of(64);
    // "activated" must answer 0 while the following encrypt still succeeds: sealing depends on the
    // stored peer key, not on the activation.
    const auto run = device.probe({"init", "deactivate", "activated", "encrypt:" + hex(message), "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("activated").number("rc"), 0);
    const auto &sealed = run.line("encrypt");
    ASSERT_EQ(sealed.number("rc"), 1);
    const auto opened = peer_open(p, device_box_pk(record), unhex(sealed["data"]), unhex(sealed["nonce"]));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex(*opened), hex(message));

    // A second probe loads the Vault file anew. The first one gave no flush command, so the zeroed
    // uuid seen here must have been written by the deactivation or by the free that ended the run.
    const auto later = device.probe({"init", "show", "encrypt:" + hex(message), "free"});
    ASSERT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.line("show")["uuid"], std::string(32, '0'));
    EXPECT_EQ(later.line("show")["peer_box_pk"], hex(p.box_pk)) << "the peer keys outlive the deactivation";
    EXPECT_TRUE(peer_open(p, device_box_pk(record), unhex(later.line("encrypt")["data"]),
                          unhex(later.line("encrypt")["nonce"])));
}

TEST(Messages, EnrollmentMadeByTheLibrarySurvivesANewContext)
{
    const Peer p = peer::make_peer();
    Device device;
    // No record is planted here, so the device's public key has to come from its own output. It is
    // shown before the activation and used after a reload, so the test also fails if activating or
    // storing replaced the device's key pair.
    const auto first = device.probe({"init", "show", peer::activate(uuid, p), "free"});
    ASSERT_EQ(first.status, 0) << first.err;
    const Bytes box_pk = unhex(first.line("show")["box_pk"]);
    const Bytes message = message_of(20);
    // The peer's answer is sealed between the two probes, to the key the first one showed. The
    // second probe can open it only with the matching secret key loaded from the Vault file.
    const Sealed answer = peer_seal(p, box_pk, message);
    const auto later = device.probe({"init", "activated", "show", "encrypt:" + hex(message), decrypt(answer), "free"});
    ASSERT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.line("activated").number("rc"), 1);
    EXPECT_EQ(later.line("show")["uuid"], hex(peer::uuid_bytes(uuid)));
    EXPECT_EQ(later.line("show")["peer_box_pk"], hex(p.box_pk));
    EXPECT_EQ(later.line("show")["peer_sign_pk"], hex(p.sign_pk));
    const auto opened = peer_open(p, box_pk, unhex(later.line("encrypt")["data"]), unhex(later.line("encrypt")["nonce"]));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(hex(*opened), hex(message));
    EXPECT_EQ(later.line("decrypt")["data"], hex(message));
}

// Lengths the library refuses, or can never allocate, are given with a
// 16-byte buffer: a huge length is only used where nothing is read.
struct ArgumentCase {
    // A case may start with a command that injects a fault, but it gives the judged verb just
    // once, because check_arguments looks its line up without an index.
    const char *name;
    std::vector<std::string> commands;  // the last one's line is judged
    int error;
};

// Each case gets its own device and probe, so neither an injected fault nor an error code can
// carry over from the case before. The cases' commands run after "init", which therefore loads the
// Vault without the faults they inject.
void check_arguments(const std::vector<ArgumentCase> &cases, const char *verb)
{
    const Peer p = peer::make_peer();
    for (const ArgumentCase &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.with_fault_preload();
        enrolled_device(device, p);
        std::vector<std::string> commands = {"init"};
        commands.insert(commands.end(), c.commands.begin(), c.commands.end());
        // "clear" has to come before the last encrypt, or a case that makes every mmap fail would
        // fail this one too. The call shows that a refused argument leaves the context usable.
        commands.insert(commands.end(), {"clear", "encrypt:00", "free"});
        const auto run = device.probe(commands);
        ASSERT_EQ(run.status, 0) << run.err;
        const auto &judged = run.line(verb);
        EXPECT_EQ(judged.number("rc"), 0);
        EXPECT_EQ(judged.number("error"), c.error);
        EXPECT_EQ(run.line("encrypt").number("error"), 0) << "a later success resets error";
    }
}

// The limit is where message and tag together still fit in 32 bits: 4294967279 + 16 = 4294967295
// passes, while 4294967280 + 16 = 2^32 is too long. The NULL cases carry lengths from both sides
// of the limit and must report the pointer either way.
TEST(Messages, SealingTestsPointerThenLength)
{
    const std::string every_mmap_fails = "fault:mmap:0:ENOMEM";
    check_arguments(
        {
            {"NULL message, length 0", {"encrypt-len:0:-"}, TARVPKI_E_NULL_MESSAGE},
            {"NULL message, length too long", {"encrypt-len:4294967296:-"}, TARVPKI_E_NULL_MESSAGE},
            {"length 4294967280", {"encrypt-len:4294967280"}, TARVPKI_E_MESSAGE_TOO_LONG},
            {"length 2^32", {"encrypt-len:4294967296"}, TARVPKI_E_MESSAGE_TOO_LONG},
            {"length 2^64 - 1", {"encrypt-len:18446744073709551615"}, TARVPKI_E_MESSAGE_TOO_LONG},
            // Passes the length test and fails at the first allocation,
            // before the message is read.
            {"length 4294967279", {every_mmap_fails, "encrypt-len:4294967279"}, TARVPKI_E_NOMEM},
        },
        "encrypt-len");
}

// Each case that is wrong in two ways must report the earlier test, which fixes the order. The
// accepted lengths run from 16, the bare tag, to 2^32 - 1; both ends are shown to pass by the
// different error that follows them.
TEST(Messages, OpeningTestsPointerThenLengthThenNonce)
{
    // Two hex digits make a byte, so these are a 24-byte nonce and 16 bytes of ciphertext.
    // Dropping two digits from the tag below gives the length 15, one short of the minimum.
    const std::string nonce = std::string(48, '5'), tag = std::string(32, 'a');
    const std::string every_mmap_fails = "fault:mmap:0:ENOMEM";
    check_arguments(
        {
            {"NULL ciphertext and nonce", {"decrypt:-:-"}, TARVPKI_E_NULL_CIPHERTEXT},
            {"NULL ciphertext, length 0", {"decrypt:-:" + nonce + ":0"}, TARVPKI_E_NULL_CIPHERTEXT},
            {"length 0, NULL nonce", {"decrypt::-"}, TARVPKI_E_BAD_CIPHERTEXT_LEN},
            {"length 0", {"decrypt::" + nonce}, TARVPKI_E_BAD_CIPHERTEXT_LEN},
            {"length 15", {"decrypt:" + tag.substr(2) + ":" + nonce}, TARVPKI_E_BAD_CIPHERTEXT_LEN},
            {"length 2^32", {"decrypt:" + tag + ":" + nonce + ":4294967296"}, TARVPKI_E_BAD_CIPHERTEXT_LEN},
            {"length 2^32, NULL nonce", {"decrypt:" + tag + ":-:4294967296"}, TARVPKI_E_BAD_CIPHERTEXT_LEN},
            {"length 2^64 - 1", {"decrypt:" + tag + ":" + nonce + ":18446744073709551615"},
             TARVPKI_E_BAD_CIPHERTEXT_LEN},
            // Lengths that pass the length test, shown where nothing is read.
            {"length 16, NULL nonce", {"decrypt:" + tag + ":-"}, TARVPKI_E_NULL_NONCE},
            {"length 2^32 - 1, NULL nonce", {"decrypt:" + tag + ":-:4294967295"}, TARVPKI_E_NULL_NONCE},
            {"length 2^32 - 1", {every_mmap_fails, "decrypt:" + tag + ":" + nonce + ":4294967295"}, TARVPKI_E_NOMEM},
            {"length 16, not authentic", {"decrypt:" + tag + ":" + nonce}, TARVPKI_E_DECRYPT},
        },
        "decrypt");
}

TEST(Messages, ForgedOrAlteredMessagesDoNotOpen)
{
    const Peer p = peer::make_peer(), stranger = peer::make_peer();
    Device device;
    const Bytes record = enrolled_device(device, p);
    const Sealed good = peer_seal(p, device_box_pk(record), message_of(48));
    // Each copy differs from the good message in a single bit. The sealed data is 16 + 48 = 64
    // bytes long, so index 3 lies in the tag and the last byte, index 63, in the message.
    Sealed in_tag = good, in_body = good, other_nonce = good;
    in_tag.data[3] ^= 0x01;
    in_body.data.back() ^= 0x80;
    other_nonce.nonce[0] ^= 0x01;
    // This one is well formed and sealed to the right device. It must fail only because the device
    // opens with the public key of its enrolled peer, which does not match the stranger's secret
    // key.
    const Sealed from_stranger = peer_seal(stranger, device_box_pk(record), message_of(48));
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"one byte of the tag changed", decrypt(in_tag)},
        {"one byte of the message changed", decrypt(in_body)},
        {"another nonce", decrypt(other_nonce)},
        {"shortened length", decrypt(good) + ":" + std::to_string(good.data.size() - 1)},
        {"sealed by another key", decrypt(from_stranger)},
    };
    std::vector<std::string> commands = {"init"};
    for (const auto &c : cases)
        commands.push_back(c.second);
    // The unaltered message goes last and in the same context, so its success also shows that five
    // failures in a row did no lasting harm. Its index among the decrypt lines is therefore
    // cases.size().
    commands.insert(commands.end(), {decrypt(good), "free"});
    const auto run = device.probe(commands);
    ASSERT_EQ(run.status, 0) << run.err;
    for (unsigned i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(run.line("decrypt", i).number("rc"), 0);
        EXPECT_EQ(run.line("decrypt", i).number("error"), TARVPKI_E_DECRYPT);
    }
    const auto &original = run.line("decrypt", static_cast<unsigned>(cases.size()));
    EXPECT_EQ(original.number("rc"), 1) << "the original still opens";
    EXPECT_EQ(original.number("error"), 0) << "and its success resets error";
}

// Every guarded allocation is one mmap and every release one munmap, so a
// path that leaves nothing allocated has as many munmaps as mmaps that
// succeeded.
struct Allocation {
    const char *name;
    // This is a reference, so the record it names must outlive the table. The test declares both
    // records before the vector for that reason.
    const harness::Bytes &vault;
    std::string inject;              // a failure to inject first, or ""
    std::string call;                // the judged command
    bool destroy;                    // then destroy its record
    int error;                       // left by the call
    // An mmap that was made to fail still counts as seen, so the expected munmaps are maps -
    // failed_maps: 1 - 0 = 1 for a call that allocated, 1 - 1 = 0 for one whose allocation failed.
    unsigned long maps, failed_maps; // mmap calls seen, of which made to fail
};

TEST(Messages, FailedCallsReleaseWhatTheyAllocated)
{
    const Peer p = peer::make_peer();
    // This peer's key makes sealing fail after the record has been allocated, which the injected
    // mmap failure cannot reach. The call must then release that one allocation itself.
    Peer low_order = peer::make_peer();
    std::fill(low_order.box_pk.begin(), low_order.box_pk.end(), 0);
    const Bytes record = peer::enroll(oracle::fresh_record(), p, uuid);
    const Bytes low_order_record = peer::enroll(oracle::fresh_record(), low_order, uuid);
    const Sealed good = peer_seal(p, device_box_pk(record), message_of(32));
    Sealed forged = good;
    forged.data[0] ^= 1;
    // A record and its data are one guarded allocation: one mmap per call.
    const std::string fail_allocation = "fault:mmap:1:ENOMEM";
    // Only the successful cases destroy their record, since it then belongs to the caller. The
    // failed ones hand nothing out, so any munmap they need has to happen within the call.
    const std::vector<Allocation> cases = {
        {"sealed and destroyed", record, "", "encrypt:0102", true, 0, 1, 0},
        {"opened and destroyed", record, "", decrypt(good), true, 0, 1, 0},
        {"sealing: allocation fails", record, fail_allocation, "encrypt:0102", false, TARVPKI_E_NOMEM, 1, 1},
        {"sealing: low-order peer key", low_order_record, "", "encrypt:0102", false, TARVPKI_E_ENCRYPT, 1, 0},
        {"opening: allocation fails", record, fail_allocation, decrypt(good), false, TARVPKI_E_NOMEM, 1, 1},
        {"opening: does not authenticate", record, "", decrypt(forged), false, TARVPKI_E_DECRYPT, 1, 0},
    };
    for (const Allocation &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.with_fault_preload();
        peer::plant(device, c.vault);
        // Counting starts after "init", so the allocations made while loading the Vault do not
        // enter the totals. An injected failure also comes after it and hits the judged call's
        // first mmap.
        std::vector<std::string> commands = {"init", count_maps, count_unmaps};
        if (!c.inject.empty())
            commands.push_back(c.inject);
        commands.push_back(c.call);
        if (c.destroy)
            commands.push_back("destroy");
        // Both counts are read before "free", whose own releases would otherwise be added to the
        // munmaps and could hide a leak.
        commands.insert(commands.end(), {"calls:mmap", "calls:munmap", "clear", "free"});
        const auto run = device.probe(commands);
        ASSERT_EQ(run.status, 0) << run.err;
        // The verb is the part before the first colon, so "encrypt:0102" is looked up as
        // "encrypt".
        const auto &call = run.line(c.call.substr(0, c.call.find(':')));
        EXPECT_EQ(call.number("rc"), c.error == 0 ? 1 : 0);
        EXPECT_EQ(call.number("error"), c.error);
        const unsigned long maps = std::stoul(run.line("calls", 0)["calls"]);
        const unsigned long unmaps = std::stoul(run.line("calls", 1)["calls"]);
        EXPECT_EQ(maps, c.maps);
        EXPECT_EQ(unmaps, maps - c.failed_maps) << "every successful allocation was released";
    }
}

TEST(Messages, TwoGibibytesBeyondTheAddressSpaceLimitGiveNoMemory)
{
    if (harness::emulated() || std::getenv("TARVPKI_EMULATED") != nullptr)
        GTEST_SKIP() << "an emulator shares the address space limit of the program it runs";
    const Peer p = peer::make_peer();
    Device device;
    device.with_fault_preload();
    enrolled_device(device, p);
    // Without the limit the short buffers below would be read beyond their
    // end, so ask first whether it can be applied here.
    const auto limit = device.probe({"limit-as:256"});
    ASSERT_EQ(limit.status, 0) << limit.err;
    if (limit.line("limit-as")["applied"] == "0")
        GTEST_SKIP() << "no address space limit under " << limit.line("limit-as")["reason"];
    const std::string nonce(48, '5'), tag(32, 'a');
    // Both calls ask for 2^31 bytes of message: 2147483664 is that plus the 16-byte tag. Both
    // lengths pass the 32-bit length tests, so the refusal has to come from the allocation. The
    // limit is set after "init", so the Vault loads without it, and it still holds for the small
    // encrypt at the end.
    const auto run = device.probe({"init", "limit-as:256", count_maps, count_unmaps, "encrypt-len:2147483648",
                                   "decrypt:" + tag + ":" + nonce + ":2147483664", "calls:mmap",
                                   "calls:munmap", "clear", "encrypt:0102", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.line("limit-as")["applied"], "1");
    for (const char *verb : {"encrypt-len", "decrypt"}) {
        EXPECT_EQ(run.line(verb).number("rc"), 0) << verb;
        EXPECT_EQ(run.line(verb)["error"], "-2") << verb << ": NOMEM reads as -2 through the signed field";
    }
    // Each call's one allocation, record and 2 GiB of data, failed: nothing
    // was left to release.
    EXPECT_EQ(run.line("calls", 0)["calls"], "2");
    EXPECT_EQ(run.line("calls", 1)["calls"], "0") << "nothing was allocated, nothing released";
    EXPECT_EQ(run.line("encrypt").number("rc"), 1) << "small messages still seal under the limit";
}

TEST(Messages, NullContextAndNullRecords)
{
    Device device;
    // No "init" is given, so there is no context behind these calls. Only their return values are
    // judged, and the probe's exit status of 0 shows that they and the destroy of a null record
    // came back without a crash.
    const auto run = device.probe({"encrypt@4:00", "decrypt@4:" + std::string(32, 'a') + ":" + std::string(48, '5'),
                                   "destroy:null"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("encrypt").number("rc"), 0);
    EXPECT_EQ(run.line("decrypt").number("rc"), 0);
    EXPECT_EQ(run.line("destroy")["done"], "1");
}

TEST(Messages, ContextWithoutKeysIsRefused)
{
    // The setup changes the device before the probe starts, while the two command lists change the
    // context from inside the run, around the calls that are judged.
    struct Case {
        const char *name;
        std::function<void(Device &)> setup;
        std::vector<std::string> before;  // commands before the calls
        std::vector<std::string> after;   // and after them
        int error;
    };
    // The three cases leave a context without usable keys in different ways: the key cannot be
    // derived, the load fails, or the block is taken away after a good load. In the last one the
    // block is put back before "free", so the context is whole again when it is released.
    const std::vector<Case> cases = {
        {"no serial number", [](Device &d) { d.id.serial.reset(); }, {"init"}, {}, VAULT_E_KEY},
        // The sixth open, after the SDK's, count, two MAC and cpuinfo files,
        // is the Vault folder's.
        {"Vault file not readable", [](Device &d) { d.with_fault_preload(); },
         {"fault:open:6:EACCES", "init", "clear"}, {}, VAULT_E_OPEN},
        {"no vault block", [](Device &) {}, {"init", "vault:drop"}, {"vault:restore"}, TARVPKI_E_NO_VAULT},
    };
    const Peer p = peer::make_peer();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        const Bytes record = enrolled_device(device, p);
        const Sealed answer = peer_seal(p, device_box_pk(record), message_of(8));
        // The file is planted and read before c.setup takes anything from the device, so this is
        // the state that every later step must leave untouched.
        const auto before = read_file(device.vault_path());
        c.setup(device);
        std::vector<std::string> commands = c.before;
        // Valid and NULL arguments must give the same code, which shows that the context is tested
        // before them. The flush stands between the calls so that the third encrypt can show that
        // it did not clear the refusal, and so that the file comparison at the end covers an
        // explicit store as well as the one at "free".
        commands.insert(commands.end(), {"encrypt:61", "encrypt:-", decrypt(answer), "decrypt:-:-", "flush", "encrypt:61"});
        commands.insert(commands.end(), c.after.begin(), c.after.end());
        commands.push_back("free");
        const auto run = device.probe(commands);
        ASSERT_EQ(run.status, 0) << run.err << " (a NULL key pointer was read?)";
        for (unsigned nth : {0u, 1u, 2u}) {
            EXPECT_EQ(run.line("encrypt", nth).number("rc"), 0);
            EXPECT_EQ(run.line("encrypt", nth).number("error"), c.error) << "refused before the message test";
        }
        for (unsigned nth : {0u, 1u}) {
            EXPECT_EQ(run.line("decrypt", nth).number("rc"), 0);
            EXPECT_EQ(run.line("decrypt", nth).number("error"), c.error);
        }
        EXPECT_EQ(read_file(device.vault_path()), before) << "nothing reaches the Vault file";
    }
}

}  // namespace
