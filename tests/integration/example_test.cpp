// SPDX-License-Identifier: ISC
// examples/peer_cycle.c on the simulated device with the installed library,
// against a peer of the test's own: it enrolls the device, seals a message
// the peer opens, opens the peer's reply, and reports each failure with its
// code.
#include "peer.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdio>
#include <string>
#include <vector>

using harness::Bytes;
using harness::Device;

namespace {

// The example runs as a program on a simulated device and is judged by its exit status, its
// output, the sealed file and the record in the Vault. The test plays the peer: its two box
// helpers pair the peer's secret key with the device's public key, which is read back from the
// Vault. A run that enrolls the device therefore comes before any reply can be sealed. Runs on the
// same Example share one disk, so later ones meet the earlier enrollment.
const std::string uuid = "3d5f0c8a-7b2e-4f19-a6c4-e0b1d2f3a4b5";

struct Example {
    Device device;
    // Initialized from device, so it must stay declared after it.
    std::string dir = device.root();

    // Passes the arguments on unchecked, which lets the failure cases hand over malformed ones.
    harness::Result run(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {TARVPKI_EXAMPLE_PEER_CYCLE};
        argv.insert(argv.end(), args.begin(), args.end());
        return device.run(argv);
    }
    harness::Result cycle(const Bytes &box_pk, const Bytes &sign_pk, const std::string &message,
                          const std::string &reply = "") const
    {
        std::vector<std::string> args = {uuid, harness::hex(box_pk), harness::hex(sign_pk), message,
                                         dir + "/sealed"};
        // Without a reply the argument is left out altogether, not passed as an empty string.
        if (!reply.empty())
            args.push_back(reply);
        return run(args);
    }
    // Reads the Vault as it is at the time of the call, so a run must have written it first.
    Bytes device_box_pk() const { return oracle::slice(peer::stored_record(device), oracle::box_pk_at, 32); }
};

// What the peer reads from the device's sealed file; empty when it does not open.
std::string open_as_peer(const Bytes &sealed, const peer::Peer &p, const Bytes &device_box_pk)
{
    // A sealed file is a 24-byte nonce, a 16-byte MAC and the text: "meter 7: 21.5 C" has 15
    // characters and gives 55 bytes. Anything under 40 is turned away here, because the unsigned
    // subtraction below would wrap.
    if (sealed.size() < crypto_box_NONCEBYTES + crypto_box_MACBYTES || device_box_pk.size() != 32)
        return {};
    Bytes opened(sealed.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES);
    if (crypto_box_open_easy(opened.data(), sealed.data() + crypto_box_NONCEBYTES,
                             sealed.size() - crypto_box_NONCEBYTES, sealed.data(), device_box_pk.data(),
                             p.box_sk.data()) != 0)
        return {};
    return std::string(opened.begin(), opened.end());
}

// The peer's reply to the device, in the container the example reads.
Bytes seal_as_peer(const std::string &text, const peer::Peer &p, const Bytes &device_box_pk)
{
    Bytes sealed(crypto_box_NONCEBYTES + crypto_box_MACBYTES + text.size());
    // The nonce goes at the front of the container, and the sealing call below reads it from
    // there, so it must be filled in first.
    randombytes_buf(sealed.data(), crypto_box_NONCEBYTES);
    // The length is tested first, so a key of the wrong size never reaches crypto_box_easy.
    if (device_box_pk.size() != 32 ||
        crypto_box_easy(sealed.data() + crypto_box_NONCEBYTES, reinterpret_cast<const unsigned char *>(text.data()),
                        text.size(), sealed.data(), device_box_pk.data(), p.box_sk.data()) != 0)
        return {};
    return sealed;
}

TEST(PeerCycleExample, EnrollsSealsToThePeerAndOpensItsReply)
{
    Example example;
    const peer::Peer p = peer::make_peer();
    const auto first = example.cycle(p.box_pk, p.sign_pk, "meter 7: 21.5 C");
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("activated as " + uuid), std::string::npos) << first.out;
    const Bytes record = peer::stored_record(example.device);
    // Stops the test here if the record is missing or short, before fields are read from it at
    // fixed offsets.
    ASSERT_EQ(record.size(), oracle::record_size) << "the enrollment is in the Vault file";
    EXPECT_EQ(peer::field(record, oracle::uuid_at, 16), harness::hex(peer::uuid_bytes(uuid)));
    EXPECT_EQ(peer::field(record, oracle::peer_box_pk_at, 32), harness::hex(p.box_pk));
    EXPECT_EQ(peer::field(record, oracle::peer_sign_pk_at, 32), harness::hex(p.sign_pk));
    const Bytes box_pk = example.device_box_pk();
    // A missing file becomes empty bytes, which open to an empty string and fail the comparison.
    EXPECT_EQ(open_as_peer(harness::read_file(example.dir + "/sealed").value_or(Bytes{}), p, box_pk),
              "meter 7: 21.5 C");

    harness::write_file(example.dir + "/reply", seal_as_peer("thank you, device", p, box_pk));
    // The message differs from the first run's, so a sealed file left over from that run could not
    // pass the check below.
    const auto second = example.cycle(p.box_pk, p.sign_pk, "meter 7: 21.6 C", example.dir + "/reply");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("already activated with this peer"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("reply: thank you, device\n"), std::string::npos) << second.out;
    EXPECT_EQ(open_as_peer(harness::read_file(example.dir + "/sealed").value_or(Bytes{}), p, box_pk),
              "meter 7: 21.6 C");
}

// Each failure ends the run with status 1 and one line naming the call, the
// code's text and the code.
TEST(PeerCycleExample, ReportsEachFailureWithItsCode)
{
    const peer::Peer p = peer::make_peer();
    struct Case {
        const char *what;
        std::string uuid;
        Bytes box_pk;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a UUID that does not parse", "not-a-uuid", p.box_pk, "tarvpki_activate: the UUID text does not parse (13)"},
        {"a low-order peer box key", uuid, Bytes(32, 0), "tarvpki_encrypt: crypto_box sealing failed (21)"},
    };
    for (const Case &c : cases) {
        // A new device for each case, so neither an enrollment nor a sealed file carries over.
        Example fresh;
        const auto run = fresh.run({c.uuid, harness::hex(c.box_pk), harness::hex(p.sign_pk), "m", fresh.dir + "/sealed"});
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_NE(run.err.find("peer_cycle: " + c.expected + "\n"), std::string::npos) << c.what << ": " << run.err;
        EXPECT_FALSE(harness::read_file(fresh.dir + "/sealed").has_value()) << c.what;
    }

    // From here on one device serves all the checks, and the order matters: the first cycle
    // enrolls it with p, and the later runs rely on that.
    Example example;
    const std::string sealed = example.dir + "/sealed";
    // A reply forged by someone else, and one changed on the way.
    ASSERT_EQ(example.cycle(p.box_pk, p.sign_pk, "m").status, 0);
    const peer::Peer stranger = peer::make_peer();
    Bytes changed = seal_as_peer("thank you, device", p, example.device_box_pk());
    // One flipped bit in the last byte is enough to make the MAC check fail.
    changed.back() ^= 1;
    // The stranger's reply is sealed to the right device key but with the wrong secret key. Both
    // replies must end in the same code, 26.
    for (const Bytes &reply : {seal_as_peer("thank you, device", stranger, example.device_box_pk()), changed}) {
        harness::write_file(example.dir + "/reply", reply);
        const auto run = example.cycle(p.box_pk, p.sign_pk, "m", example.dir + "/reply");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("peer_cycle: tarvpki_decrypt: crypto_box opening failed (26)\n"), std::string::npos)
            << run.err;
        // No part of a rejected reply may be printed.
        EXPECT_EQ(run.out.find("reply:"), std::string::npos) << run.out;
    }

    // Enrolled already, with another peer: nothing is sealed to the old one.
    ASSERT_TRUE(harness::read_file(sealed).has_value());
    // The earlier runs left a sealed file here. It has to go, or the last check could not tell
    // whether this run wrote one.
    std::remove(sealed.c_str());
    const auto other = example.cycle(stranger.box_pk, stranger.sign_pk, "m");
    EXPECT_EQ(other.status, 1);
    EXPECT_NE(other.err.find("enrolled with another peer"), std::string::npos) << other.err;
    EXPECT_FALSE(harness::read_file(sealed).has_value());
}

}  // namespace
