// SPDX-License-Identifier: ISC
// Enrolling the device with a peer: every transition between not activated
// and activated, what each stores, and when the enrollment reaches the Vault
// file. Expected records are built by the test from the record it planted.
#include "harness.h"
#include "oracle.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <algorithm>

using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::read_file;
using peer::Peer;

namespace {

// Probe command that prints the Vault file as a line named "file", with its bytes, inode and
// mtime. The path is the one seen inside the device; device.vault_path() names the same file from
// the host.
constexpr const char *vault = "file:/.system_info/Sone.9";
// The enrollment a device starts with or makes first. It differs from second_uuid, so a stored
// UUID tells which of two activations took effect.
const std::string first_uuid = "6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3";
const std::string second_uuid = "0b8e5a3c-1f2d-4e6a-9b7c-0d1e2f3a4b5c";
// Well formed, so it is accepted, but it does not activate: the peer keys are stored while the 16
// UUID bytes of the record stay zero.
const std::string nil_uuid = "00000000-0000-0000-0000-000000000000";

// What a call leaves in the record.
enum class Stored { nothing, enrollment, peer_keys, uuid_cleared };

// One row of the table: the state before, one command and the result expected from it. The command
// is a function because its text holds keys that exist only once the row runs. It is a plain
// function pointer, so the lambdas in the table can capture nothing and work from the two
// parameters.
struct Transition {
    const char *name;
    bool start_activated;
    // The command, given the planted record and the keys a new enrollment
    // would bring.
    std::string (*command)(const Bytes &start, const Peer &next);
    // Expected on the command's own output line. In the table an accepted call has rc 1 and error
    // 0, a refused one rc 0 and an error code.
    int rc, error;
    bool activated_after;
    // Selects the expected record in expected_record(), and decides whether the test demands a
    // rewritten file or an untouched one.
    Stored stored;
};

// Takes the three parts as text, so that a row can put "-", which the probe turns into NULL, in
// place of any one of them.
std::string with_keys(const std::string &uuid, const std::string &box, const std::string &sign)
{
    return "activate:" + uuid + ":" + box + ":" + sign;
}

// Each row runs on a device of its own, so their order does not matter. A row with
// Stored::enrollment must activate with second_uuid and one with Stored::peer_keys with nil_uuid,
// because expected_record() fills in those values itself.
const Transition transitions[] = {
    {"not activated, UUID", false, [](const Bytes &, const Peer &n) { return peer::activate(second_uuid, n); }, 1, 0, true,
     Stored::enrollment},
    {"not activated, nil UUID", false, [](const Bytes &, const Peer &n) { return peer::activate(nil_uuid, n); }, 1, 0, false,
     Stored::peer_keys},
    {"not activated, nil UUID and the keys already stored", false,
     [](const Bytes &start, const Peer &) {
         // The keys are cut out of the planted record, so the accepted call stores what is already
         // there. The row expects rc 1 and yet no rewrite: success alone must not mark the record
         // as changed.
         return with_keys(nil_uuid, peer::field(start, oracle::peer_box_pk_at, 32),
                          peer::field(start, oracle::peer_sign_pk_at, 32));
     },
     1, 0, false, Stored::nothing},
    {"not activated, UUID one digit short", false,
     [](const Bytes &, const Peer &n) { return peer::activate(second_uuid.substr(1), n); }, 0, TARVPKI_E_BAD_UUID, false,
     Stored::nothing},
    {"not activated, UUID in braces", false, [](const Bytes &, const Peer &n) { return peer::activate("{" + second_uuid + "}", n); },
     0, TARVPKI_E_BAD_UUID, false, Stored::nothing},
    {"not activated, empty UUID text", false, [](const Bytes &, const Peer &n) { return peer::activate("", n); }, 0,
     TARVPKI_E_BAD_UUID, false, Stored::nothing},
    {"not activated, NULL UUID text", false,
     [](const Bytes &, const Peer &n) { return with_keys("-", hex(n.box_pk), hex(n.sign_pk)); }, 0, TARVPKI_E_BAD_UUID, false,
     Stored::nothing},
    {"not activated, NULL peer box key", false,
     [](const Bytes &, const Peer &n) { return with_keys(second_uuid, "-", hex(n.sign_pk)); }, 0, TARVPKI_E_BAD_UUID, false,
     Stored::nothing},
    {"not activated, NULL peer signing key", false,
     [](const Bytes &, const Peer &n) { return with_keys(second_uuid, hex(n.box_pk), "-"); }, 0, TARVPKI_E_BAD_UUID, false,
     Stored::nothing},
    {"activated, another enrollment", true, [](const Bytes &, const Peer &n) { return peer::activate(second_uuid, n); }, 0,
     TARVPKI_E_ALREADY_ACTIVATED, true, Stored::nothing},
    {"activated, NULL arguments", true, [](const Bytes &, const Peer &) { return with_keys("-", "-", "-"); }, 0,
     TARVPKI_E_ALREADY_ACTIVATED, true, Stored::nothing},
    {"activated, deactivate", true, [](const Bytes &, const Peer &) { return std::string("deactivate"); }, 1, 0, false,
     Stored::uuid_cleared},
    {"not activated, deactivate", false, [](const Bytes &, const Peer &) { return std::string("deactivate"); }, 1, 0, false,
     Stored::nothing},
};

// Edits a copy of the planted record, touching just the fields the call should change. Comparing
// the whole result with the stored record therefore also catches a stray change elsewhere.
Bytes expected_record(Bytes record, Stored stored, const Peer &next)
{
    switch (stored) {
    case Stored::nothing:
        return record;
    case Stored::enrollment:
        return peer::enroll(record, next, second_uuid);
    case Stored::peer_keys:
        return peer::enroll(record, next, nil_uuid);
    case Stored::uuid_cleared:
        // Only the UUID goes; the peer keys stay in the expected record, so wiping them on
        // deactivation would fail the test.
        std::fill_n(record.begin() + oracle::uuid_at, 16, 0);
        return record;
    }
    // Each enumerator returns inside the switch; this gives the function a value on the path after
    // it.
    return record;
}

TEST(Activation, EveryTransitionStoresWhatItShould)
{
    const Peer first = peer::make_peer();
    for (const Transition &t : transitions) {
        SCOPED_TRACE(t.name);
        Device device;
        // Activated rows start from first_uuid and the keys of `first`, so a refused second
        // enrollment that stored anything would show as a difference.
        const Bytes start = t.start_activated ? peer::enroll(oracle::fresh_record(), first, first_uuid) : oracle::fresh_record();
        peer::plant(device, start);
        // Fresh keys for each row, distinct from those in the planted record.
        const Peer next = peer::make_peer();
        const std::string command = t.command(start, next);
        const auto run = device.probe({vault, "init", command, "activated", "show", "free", vault});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.line("init").number("error"), 0);
        // Output lines are named after the command without its arguments: "activate:UUID:BOX:SIGN"
        // gives "activate". For "deactivate", find() returns npos and substr() keeps the whole
        // word.
        const std::string verb = command.substr(0, command.find(':'));
        EXPECT_EQ(run.line(verb).number("rc"), t.rc);
        EXPECT_EQ(run.line(verb).number("error"), t.error);
        EXPECT_EQ(run.line("activated").number("rc"), t.activated_after ? 1 : 0);
        EXPECT_EQ(run.line("activated").number("error"), 0) << "tarvpki_activated always resets error";

        const Bytes expected = expected_record(start, t.stored, next);
        const auto &shown = run.line("show");
        EXPECT_EQ(shown["uuid"], peer::field(expected, oracle::uuid_at, 16));
        EXPECT_EQ(shown["peer_box_pk"], peer::field(expected, oracle::peer_box_pk_at, 32));
        EXPECT_EQ(shown["peer_sign_pk"], peer::field(expected, oracle::peer_sign_pk_at, 32));

        if (t.stored == Stored::nothing) {
            // Equal bytes alone would not prove that nothing was written, since the same record
            // could have been saved again; inode and mtime must match too.
            for (const char *f : {"hex", "inode", "mtime"})
                EXPECT_EQ(run.line("file", 1)[f], run.line("file", 0)[f]) << f << ": an unchanged Vault is not rewritten";
        } else {
            // A different inode means that the path now holds another file, not the old one
            // overwritten in place.
            EXPECT_NE(run.line("file", 1)["inode"], run.line("file", 0)["inode"]) << "free wrote the change";
            EXPECT_EQ(hex(peer::stored_record(device)), hex(expected)) << "only the enrollment fields changed";
        }
    }
}

// Both activations happen in one context with no deactivate between them. The second is accepted
// although peer keys are already stored, so it is the UUID that makes a device activated, not the
// presence of keys.
TEST(Activation, NilUuidStoresKeysAndLeavesTheNextActivationOpen)
{
    Device device;
    peer::plant(device, oracle::fresh_record());
    const Peer a = peer::make_peer(), b = peer::make_peer();
    // Repeated commands are told apart by their count: "activate" 0 is the nil call and 1 the real
    // one, and "activated" and "show" follow the same numbering.
    const auto run = device.probe({"init", peer::activate(nil_uuid, a), "activated", "show", peer::activate(first_uuid, b),
                                   "activated", "show", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("activate", 0).number("rc"), 1);
    EXPECT_EQ(run.line("activated", 0).number("rc"), 0);
    EXPECT_EQ(run.line("show", 0)["peer_box_pk"], hex(a.box_pk));
    EXPECT_EQ(run.line("activate", 1).number("rc"), 1);
    EXPECT_EQ(run.line("activate", 1).number("error"), 0);
    EXPECT_EQ(run.line("activated", 1).number("rc"), 1);
    EXPECT_EQ(run.line("show", 1)["uuid"], hex(peer::uuid_bytes(first_uuid)));
    EXPECT_EQ(run.line("show", 1)["peer_box_pk"], hex(b.box_pk));
    EXPECT_EQ(run.line("show", 1)["peer_sign_pk"], hex(b.sign_pk));
}

// No record is planted, so the test cannot foretell the whole record and compares only the
// enrollment fields.
TEST(Activation, ReenrollmentAfterDeactivateReplacesTheKeys)
{
    Device device;
    const Peer a = peer::make_peer(), b = peer::make_peer();
    const auto run = device.probe({"init", peer::activate(first_uuid, a), "deactivate", "show",
                                   peer::activate(second_uuid, b), "show", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    // 16 zero bytes print as 32 hex digits.
    EXPECT_EQ(run.line("show", 0)["uuid"], std::string(32, '0'));
    EXPECT_EQ(run.line("show", 0)["peer_box_pk"], hex(a.box_pk)) << "deactivation keeps the peer keys";
    EXPECT_EQ(run.line("activate", 1).number("rc"), 1);
    const Bytes stored = peer::stored_record(device);
    // Stops before the fields below are cut out of a record that is too short.
    ASSERT_EQ(stored.size(), oracle::record_size);
    EXPECT_EQ(peer::field(stored, oracle::uuid_at, 16), hex(peer::uuid_bytes(second_uuid)));
    EXPECT_EQ(peer::field(stored, oracle::peer_box_pk_at, 32), hex(b.box_pk));
    EXPECT_EQ(peer::field(stored, oracle::peer_sign_pk_at, 32), hex(b.sign_pk));
}

// Compares the file at three moments: after the activation, after the chosen ending, and as a
// second process loads it.
TEST(Activation, EnrollmentReachesTheFileOnlyAtFlushOrFree)
{
    struct Ending {
        const char *name;
        std::vector<std::string> commands;  // after the activation
        bool written;
    };
    const std::vector<Ending> endings = {
        {"flush", {vault, "flush", vault, "free"}, true},
        {"free", {vault, "free"}, true},
        {"process ends without either", {vault}, false},
    };
    for (const Ending &e : endings) {
        SCOPED_TRACE(e.name);
        Device device;
        const Bytes start = oracle::fresh_record();
        peer::plant(device, start);
        // Read on the host before the probe starts. It is dereferenced below, which relies on the
        // planted file being there.
        const auto before = read_file(device.vault_path());
        const Peer p = peer::make_peer();
        std::vector<std::string> commands = {"init", peer::activate(first_uuid, p)};
        commands.insert(commands.end(), e.commands.begin(), e.commands.end());
        const auto run = device.probe(commands);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("activate").number("rc"), 1);
        EXPECT_EQ(run.line("file", 0)["hex"], hex(*before)) << "activation alone changes only memory";

        // A new process has nothing of the first one's memory, so what it shows can come only from
        // the file.
        const auto later = device.probe({"init", "activated", "show", "free"});
        ASSERT_EQ(later.status, 0) << later.err;
        if (!e.written) {
            // Read after the second run, so that run's own init and free must have left the bytes
            // alone as well.
            EXPECT_EQ(read_file(device.vault_path()), before);
            EXPECT_EQ(later.line("activated").number("rc"), 0);
            continue;
        }
        EXPECT_EQ(hex(peer::stored_record(device)), hex(peer::enroll(start, p, first_uuid)));
        EXPECT_EQ(later.line("activated").number("rc"), 1);
        EXPECT_EQ(later.line("show")["uuid"], hex(peer::uuid_bytes(first_uuid)));
        EXPECT_EQ(later.line("show")["peer_box_pk"], hex(p.box_pk));
        EXPECT_EQ(later.line("show")["peer_sign_pk"], hex(p.sign_pk));
    }
}

// Activation does not judge the peer keys: zero bytes are stored like others, unlike NULL, which
// is refused.
TEST(Activation, PeerKeysAreStoredAsGivenEvenWhenZero)
{
    Device device;
    // 64 hex digits, the 32 bytes of one key.
    const std::string zero(64, '0');
    const auto run = device.probe({"init", "activate:" + first_uuid + ":" + zero + ":" + zero, "show", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("activate").number("rc"), 1);
    EXPECT_EQ(run.line("show")["peer_box_pk"], zero);
    const Bytes stored = peer::stored_record(device);
    ASSERT_EQ(stored.size(), oracle::record_size);
    EXPECT_EQ(peer::field(stored, oracle::peer_box_pk_at, 32), zero);
    EXPECT_EQ(peer::field(stored, oracle::peer_sign_pk_at, 32), zero);
}

// Slot 3 is never given a context by an init, so the calls receive NULL. A run status of 0 shows
// that the process survived all three.
TEST(Activation, NullContextGivesZero)
{
    Device device;
    const Peer p = peer::make_peer();
    const auto run = device.probe({"activated@3", peer::activate(first_uuid, p, 3), "deactivate@3"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char *name : {"activated", "activate", "deactivate"})
        EXPECT_EQ(run.line(name).number("rc"), 0) << name;
}

}  // namespace
