// SPDX-License-Identifier: ISC
// Callers that misuse the library in the ways its interface allows: NULL
// contexts and records, a context without its Vault or whose load failed,
// records outliving their context, refused activations tried again, peer
// keys that change between two seals or that no key agreement accepts. The
// library answers each as its steps say and touches no memory it does not
// own (the AddressSanitizer run of this suite checks the latter).
#include "peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::Result;
using peer::activate;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

struct Expect {
    std::string line;
    unsigned nth;
    std::string field, value;
};

// One misuse: the commands of a single probe process, the fields they must print, and optional
// checks that need more than a field comparison. `more` is a std::function, not a function
// pointer, because its lambdas capture the record and peers they check against.
struct Case {
    const char *name;
    Lines commands;
    std::vector<Expect> expect;
    // Further checks of the run, given the Vault file planted before.
    std::function<void(const Device &, const Result &, const Bytes &planted)> more = nullptr;
    // Makes init fail to load the planted Vault, while the context stays in use for the commands
    // that follow.
    bool load_fails = false;  // the device shows no serial number
};

const std::string uuid = "2c9d7e41-5a3b-4c8d-9e0f-1a2b3c4d5e6f";
const std::string nil_uuid = "00000000-0000-0000-0000-000000000000";
const std::string zero_key(64, '0');
const std::string order_one_key = "01" + std::string(62, '0');  // the neutral point: order 1
// Kept as hex because the probe takes and prints data that way. Its 14 digits are 7 bytes, so a
// sealed copy has 7 + 16 = 23 bytes, or 46 digits.
const std::string message = "6d697375736564";

// A message sealed by peer `from` for the device whose record is `record`.
std::string sealed_by(const peer::Peer &from, const Bytes &record, const Bytes &nonce)
{
    // Seals outside the library under test, with the peer's secret key and the device's public key
    // from the record. The device opens it with the opposite halves, its own secret key and the
    // stored peer key, so it opens only while `from` is the stored peer.
    const Bytes msg = harness::unhex(message);
    Bytes out(msg.size() + crypto_box_MACBYTES);
    const Bytes device_pk = oracle::slice(record, oracle::box_pk_at, 32);
    // Without this ciphertext the cases have no valid input, so the whole test program stops here.
    if (crypto_box_easy(out.data(), msg.data(), msg.size(), nonce.data(), device_pk.data(), from.box_sk.data()) != 0)
        std::abort();
    return hex(out);
}

// Whether the nth encrypt line of the run opens at peer `at`.
bool opens_at(const Result &run, unsigned nth, const peer::Peer &at, const Bytes &record)
{
    // The nonce is taken from the output line, since the library's side supplies it when sealing.
    const auto &line = run.line("encrypt", nth);
    const Bytes data = harness::unhex(line["data"]), nonce = harness::unhex(line["nonce"]);
    // The size test also guards the subtraction below: sizes are unsigned, so 10 - 16 would wrap
    // to a huge length.
    if (line["rc"] != "1" || data.size() < crypto_box_MACBYTES)
        return false;
    Bytes out(data.size() - crypto_box_MACBYTES);
    const Bytes device_pk = oracle::slice(record, oracle::box_pk_at, 32);
    // Opening with the wrong peer's secret key fails authentication, so the result tells which
    // peer the device sealed for. The text is compared only after a successful opening.
    return crypto_box_open_easy(out.data(), data.data(), data.size(), nonce.data(), device_pk.data(),
                                at.box_sk.data()) == 0 &&
           hex(out) == message;
}

// Builds the table at run time, because the ciphertexts depend on the device key in `record` and
// on newly made peers. All cases share these two peers.
std::vector<Case> cases(const Bytes &record)
{
    const peer::Peer first = peer::make_peer(), second = peer::make_peer();
    const Bytes nonce(crypto_box_NONCEBYTES, 0x33);
    // Joined as CIPHERTEXT:NONCE, the argument form of the decrypt command.
    const std::string from_first = sealed_by(first, record, nonce) + ":" + hex(nonce);
    const std::string from_second = sealed_by(second, record, nonce) + ":" + hex(nonce);
    // 64 digits are 32 bytes, longer than the 16-byte authenticator, so the input has a plausible
    // size though nobody sealed it. It serves calls that are expected to refuse.
    const std::string some_ciphertext = std::string(64, 'a') + ":" + hex(nonce);
    // Line numbers in the expectations count every command of that name, refused ones included. In
    // the retry case, activations 0 to 3 are refused for their arguments, 4 enrolls `first`, 5 is
    // refused because the device is then activated, and 6 enrolls `second` after the deactivate.
    // An added or removed command shifts the numbers after it.
    return {
        {"every export with a NULL context (slot 1 holds none)",
         {"flush@1", "free@1", "activated@1", activate(uuid, zero_key, zero_key, 1), "deactivate@1", "encrypt@1:" + message,
          "decrypt@1:" + some_ciphertext, "destroy:null"},
         {{"flush", 0, "rc", "0"}, {"activated", 0, "rc", "0"}, {"activate", 0, "rc", "0"}, {"deactivate", 0, "rc", "0"},
          {"encrypt", 0, "rc", "0"}, {"decrypt", 0, "rc", "0"}}},
        {"a context whose Vault pointer the caller cleared",
         {"init", "vault:drop", activate(uuid, zero_key, zero_key), "encrypt:" + message, "decrypt:" + some_ciphertext,
          "flush", "vault:restore", "free"},
         {{"activate", 0, "rc", "0"}, {"activate", 0, "error", "16"}, {"encrypt", 0, "rc", "0"}, {"encrypt", 0, "error", "16"},
          {"decrypt", 0, "rc", "0"}, {"decrypt", 0, "error", "16"}, {"flush", 0, "rc", "0"}, {"flush", 0, "error", "16"}}},
        {"every export on a load-failed context, then flush and free",
         {"init", "show", activate(uuid, zero_key, zero_key), "activated", "deactivate", "encrypt:" + message,
          "decrypt:" + some_ciphertext, "flush", "free"},
         {{"init", 0, "error", "54"}, {"show", 0, "box_sk", "-"}, {"activate", 0, "rc", "0"}, {"activate", 0, "error", "54"},
          {"activated", 0, "rc", "0"}, {"deactivate", 0, "rc", "1"}, {"encrypt", 0, "rc", "0"}, {"encrypt", 0, "error", "54"},
          {"decrypt", 0, "rc", "0"}, {"flush", 0, "rc", "1"}, {"flush", 0, "error", "0"}},
         [](const Device &device, const Result &, const Bytes &planted) {
             // Flush reports rc 1 with error 0 here, and deactivate rc 1 too, so the return values
             // cannot show whether something was saved. Only the file's bytes can.
             EXPECT_EQ(harness::read_file(device.vault_path()), planted) << "nothing may write the Vault";
         },
         true},
        {"records read and destroyed after their context was freed",
         {"init", "encrypt:" + message, "reopen", "free", "records", "destroy"},
         {{"records", 0, "sealed_rc", "1"}, {"records", 0, "opened_rc", "1"}, {"records", 0, "opened_data", message}}},
        {"activation refused for a bad, NULL or keyless request, then retried",
         {"init", activate("not-a-uuid", zero_key, zero_key), activate("-", zero_key, zero_key), activate(uuid, "-", zero_key),
          activate(uuid, zero_key, "-"), "activated", activate(uuid, first), activate(uuid, second), "deactivate",
          activate(uuid, second), "show", "free"},
         {{"activate", 0, "error", "13"}, {"activate", 1, "error", "13"}, {"activate", 2, "error", "13"},
          {"activate", 3, "error", "13"}, {"activated", 0, "rc", "0"}, {"activate", 4, "rc", "1"},
          {"activate", 5, "error", "12"}, {"activate", 6, "rc", "1"}, {"show", 0, "peer_box_pk", hex(second.box_pk)}}},
        {"the nil UUID stores peer keys without activating, twice",
         {"init", activate(nil_uuid, first), "activated", "encrypt:" + message, activate(nil_uuid, second),
          "encrypt:" + message, "free"},
         {{"activate", 0, "rc", "1"}, {"activated", 0, "rc", "0"}, {"activate", 1, "rc", "1"}},
         [record, first, second](const Device &, const Result &run, const Bytes &) {
             // The lambda holds copies of the record and peers, because the locals of cases() are
             // gone by the time the test calls it.
             EXPECT_TRUE(opens_at(run, 0, first, record));
             // The second nil activation replaced the keys without a deactivate between. A key
             // agreement result kept from the first peer would make this opening fail.
             EXPECT_TRUE(opens_at(run, 1, second, record)) << "sealed for the peer before";
         }},
        {"a peer key changed between two seals and two openings",
         {"init", activate(uuid, first), "encrypt:" + message, "decrypt:" + from_first, "deactivate",
          activate(uuid, second), "encrypt:" + message, "decrypt:" + from_second, "decrypt:" + from_first, "free"},
         {{"decrypt", 0, "data", message}, {"decrypt", 1, "data", message}, {"decrypt", 2, "rc", "0"},
          {"decrypt", 2, "error", "26"}},
         [record, first, second](const Device &, const Result &run, const Bytes &) {
             EXPECT_TRUE(opens_at(run, 0, first, record));
             EXPECT_TRUE(opens_at(run, 1, second, record)) << "sealed for the peer before";
             EXPECT_FALSE(opens_at(run, 1, first, record));
         }},
        {"low-order peer keys fail sealing and opening, and a good key works after them",
         {"init", activate(uuid, zero_key, zero_key), "encrypt:" + message, "decrypt:" + from_first, "deactivate",
          activate(uuid, order_one_key, zero_key), "encrypt:" + message, "decrypt:" + from_first, "deactivate",
          activate(uuid, first), "encrypt:" + message, "decrypt:" + from_first, "free"},
         {{"encrypt", 0, "rc", "0"}, {"encrypt", 0, "error", "21"}, {"decrypt", 0, "rc", "0"}, {"decrypt", 0, "error", "26"},
          {"encrypt", 1, "rc", "0"}, {"encrypt", 1, "error", "21"}, {"decrypt", 1, "rc", "0"}, {"decrypt", 1, "error", "26"},
          {"encrypt", 2, "error", "0"}, {"decrypt", 2, "data", message}},
         [record, first](const Device &, const Result &run, const Bytes &) { EXPECT_TRUE(opens_at(run, 2, first, record)); }},
        {"two contexts of one process, one enrolled, each freed with its records",
         {"init", "init@1", activate(uuid, first), "encrypt:" + message, "encrypt@1:" + message, "free", "records@1",
          "free@1", "destroy", "destroy@1"},
         {{"encrypt", 0, "rc", "1"}, {"encrypt", 1, "rc", "1"}, {"records", 0, "sealed_rc", "1"}},
         [record, first](const Device &device, const Result &run, const Bytes &) {
             EXPECT_TRUE(opens_at(run, 0, first, record));
             // Slot 0 saves its enrollment first and slot 1 is freed after it. Had the second free
             // written its own older copy of the record, the enrollment would be lost from the
             // file.
             EXPECT_EQ(hex(peer::stored_record(device)), hex(peer::enroll(record, first, uuid)))
                 << "the unenrolled context wrote nothing";
         }},
    };
}

TEST(BadCallers, MisuseTheInterfaceAllowsIsAnsweredAndSurvived)
{
    // One record serves every case, and each case plants it in a new device, so no case sees
    // another's changes.
    const Bytes record = oracle::fresh_record();
    for (const auto &c : cases(record)) {
        SCOPED_TRACE(c.name);
        Device device;
        peer::plant(device, record);
        // Read before the probe runs, as the reference for checks that the file stayed the same.
        // The dereference relies on the planting having made the file.
        const Bytes planted = *harness::read_file(device.vault_path());
        // Done after planting, so the file is put in place while the device still has its serial
        // number and only the probe runs without it.
        if (c.load_fails)
            device.id.serial = std::nullopt;
        const auto run = device.probe(c.commands);
        // Checked first: a crash in the middle of the commands would leave later lines missing,
        // and the field checks below need them.
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        for (const auto &e : c.expect)
            EXPECT_EQ(run.line(e.line, e.nth)[e.field], e.value) << e.line << " " << e.nth << " " << e.field << "\n" << run.out;
        // Most cases leave this empty, and calling an empty std::function throws.
        if (c.more)
            c.more(device, run, planted);
        // Holds for the failed load as well: no misuse may lead the library to move the Vault to
        // its set-aside name.
        EXPECT_FALSE(fs::exists(device.set_aside_path()));
    }
}

}  // namespace
