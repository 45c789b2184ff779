// SPDX-License-Identifier: ISC
// The installed tarvpki command, run inside the simulated device: round trips
// with a peer, its one-line failures, that bad input and Vaults it must not
// open are left exactly as they are, and that no output carries a secret
// (recover's and reset's outcomes are tests/tools' own).
#include "tarvpki_command.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using harness::hex;
using migration::folder_names;

namespace {

namespace fs = std::filesystem;
using namespace tarvpki_command;

// One device and one peer key file serve the whole test, so the steps lean on each other: keygen's
// line enrolls the device, the stored record gives the device's public key, and the exchanges need
// both. The ASSERT lines guard results without which the steps after them would have nothing to
// work on.
TEST(TarvpkiCommand, EnrollsSealsBothWaysAndPersists)
{
    Device device;
    Scratch scratch;
    const auto keygen = run(device, {"peer", "keygen", scratch.path("peer.key")});
    ASSERT_EQ(keygen.status, 0) << keygen.err;
    EXPECT_EQ(fs::status(scratch.path("peer.key")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The line is two Z85 keys with one character between them and a newline at the end. 32 bytes
    // make 40 characters, so the box key starts at 0 and the signing key at 41, and 40 + 1 + 40 +
    // 1 gives the 82 expected.
    const std::string peer_box = keygen.out.substr(0, 40), peer_sign = keygen.out.substr(41, 40);
    ASSERT_EQ(keygen.out.size(), 82u) << keygen.out;

    const auto activate = run(device, {"activate", uuid, peer_box, peer_sign});
    ASSERT_EQ(activate.status, 0) << activate.err;
    EXPECT_NE(activate.out.find("created a new Vault"), std::string::npos) << activate.out;
    const Bytes record = peer::stored_record(device);
    ASSERT_EQ(record.size(), oracle::record_size) << "the Vault was written under the current derivation";
    EXPECT_EQ(peer::field(record, oracle::uuid_at, 16), hex(peer::uuid_bytes(uuid)));
    EXPECT_EQ(z85(oracle::slice(record, oracle::peer_box_pk_at, 32)), peer_box);
    EXPECT_EQ(z85(oracle::slice(record, oracle::peer_sign_pk_at, 32)), peer_sign);
    // The peer commands need the device's own box key for --from and --to. Taking it from the
    // record ties what the peer uses to what the Vault really stores.
    const std::string device_box = z85(oracle::slice(record, oracle::box_pk_at, 32));

    // A message and the peer's answer; the empty message seals to the nonce
    // and the tag alone and opens back to nothing. The long ones span
    // several of the 64 KiB parts the Z85 form is made and read in, and end
    // in a short group.
    std::string long_message(3 * 65536 + 3, '\0'), long_reply(65536 + 1, '\0');
    // i * 7 alone repeats after 256 bytes, which would make each 64 KiB part the same and hide
    // parts that are swapped or written twice. The i / 509 term shifts them apart: the parts at 0,
    // 65536 and 131072 begin with the bytes 0, 128 and 1. With the 16-byte tag the sealed data is
    // 196627 bytes, 3 more than a multiple of 4.
    for (std::size_t i = 0; i < long_message.size(); ++i)
        long_message[i] = static_cast<char>(i * 7 + i / 509);
    // 65537 bytes and the tag make 65553, 1 more than a multiple of 4, so the reply ends in a
    // short group of another size than the message does.
    for (std::size_t i = 0; i < long_reply.size(); ++i)
        long_reply[i] = static_cast<char>(i * 13 + 1);
    const std::vector<std::pair<std::string, std::string>> exchanges = {
        {"reading 21.5 C\nand a second line\n", "thanks"}, {"", ""}, {long_message, long_reply}};
    for (const auto &[message, reply] : exchanges) {
        const std::string in = scratch.write("message", message);
        // The binary round comes first and the text round writes to the same "sealed" and "answer"
        // paths, so the exchange also depends on -o replacing a file that is already there.
        for (const bool text : {false, true}) {
            SCOPED_TRACE((text ? "Z85 container of " : "binary container of ") + std::to_string(message.size()) +
                         " bytes");
            const Args form = text ? Args{"--z85"} : Args{};
            Args seal = {"seal", "-o", scratch.path("sealed"), in};
            // The flag goes after the input file, so these commands also rely on options being
            // accepted behind operands.
            seal.insert(seal.end(), form.begin(), form.end());
            const auto sealed = run(device, seal);
            ASSERT_EQ(sealed.status, 0) << sealed.err;
            if (!text) {
                // The container carries no header, only 24 bytes of nonce and 16 of tag: the
                // 33-byte message gives 73 bytes and the empty one 40. The text form has another
                // length, hence the condition.
                EXPECT_EQ(harness::read_file(scratch.path("sealed"))->size(), 24 + 16 + message.size());
            }
            // The peer opens with the secret key from its own file and the device's public key. No
            // -o is given, so the message arrives on standard output, where it is compared byte
            // for byte, newlines included.
            Args open = {"peer", "open", "--key", scratch.path("peer.key"), "--from", device_box,
                         scratch.path("sealed")};
            open.insert(open.end(), form.begin(), form.end());
            const auto opened = run(device, open);
            EXPECT_EQ(opened.status, 0) << opened.err;
            EXPECT_EQ(opened.out, message);

            // Now the other direction: the peer seals to the device's key, and the device opens
            // with what its Vault holds, needing no key on its command line.
            Args answer = {"peer", "seal", "--key", scratch.path("peer.key"), "--to", device_box, "-o",
                           scratch.path("answer"), scratch.write("answer.txt", reply)};
            answer.insert(answer.end(), form.begin(), form.end());
            const auto answered = run(device, answer);
            ASSERT_EQ(answered.status, 0) << answered.err;
            Args device_open = {"open", scratch.path("answer")};
            device_open.insert(device_open.end(), form.begin(), form.end());
            const auto got = run(device, device_open);
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out, reply);
        }
    }
    // The whole record is compared, after three exchanges in two forms each, so a change to a
    // field that this test does not look at by name would show too.
    EXPECT_EQ(peer::stored_record(device), record) << "sealing and opening change nothing";

    const auto status = run(device, {"status", "--json", "--hex"});
    EXPECT_EQ(status.status, 0) << status.err;
    // The text searched for spans two members, so it fixes their order and spacing in the JSON as
    // well as their values.
    EXPECT_NE(status.out.find("\"activated\": true, \"uuid\": \"" + uuid + "\""), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\"box_pk\": \"" + peer::field(record, oracle::box_pk_at, 32) + "\""), std::string::npos);
    EXPECT_NE(status.out.find("\"sign_pk\": \"" + peer::field(record, oracle::sign_pk_at, 32) + "\""), std::string::npos);

    const auto deactivate = run(device, {"deactivate"});
    EXPECT_EQ(deactivate.status, 0) << deactivate.err;
    EXPECT_NE(deactivate.out.find("activated:    no"), std::string::npos) << deactivate.out;
    // Deactivating leaves the Vault in place and turns the UUID into 16 zero bytes, which field
    // gives as 32 '0' digits. That is the nil UUID, the one that activate refuses to enroll.
    EXPECT_EQ(peer::field(peer::stored_record(device), oracle::uuid_at, 16), std::string(32, '0'));
}

// The round trips above would still pass if seal and open shared the same mistake. Here libsodium
// opens what the command seals, and the command opens text that the test put together itself, so
// the layout is checked from outside.
TEST(TarvpkiCommand, SealedContainerIsNonceThenDataAndTextFormIsItsZ85)
{
    Enrolled enrolled;
    const auto &[device, scratch, p, record] = enrolled;
    const std::string message = "12345";  // not a multiple of 4: the text form pads
    const std::string in = scratch.write("m", message);
    ASSERT_EQ(run(device, {"seal", "-o", scratch.path("bin"), in}).status, 0);
    const Bytes sealed = *harness::read_file(scratch.path("bin"));
    ASSERT_EQ(sealed.size(), 24 + 16 + message.size());
    Bytes opened(message.size());
    const Bytes device_box = oracle::slice(record, oracle::box_pk_at, 32);
    // The first 24 bytes are the nonce and the rest is tag and ciphertext. The call takes the
    // sender's public key and the receiver's secret key, and returns 0 only when the tag is right,
    // so this also shows that the device sealed with the key pair in its record.
    ASSERT_EQ(crypto_box_open_easy(opened.data(), sealed.data() + 24, sealed.size() - 24, sealed.data(),
                                   device_box.data(), p.box_sk.data()),
              0);
    EXPECT_EQ(std::string(opened.begin(), opened.end()), message);

    // The same container as text, from the test's own encoding of it.
    const Bytes data(sealed.begin() + 24, sealed.end());
    // Z85 turns 4 bytes into 5 characters and has no form for a remainder. The 16 + 5 = 21 data
    // bytes therefore get three zero bytes, up to 24; the nonce is already a multiple of 4.
    Bytes padded = data;
    padded.resize(24, 0);
    // The length goes first, as four bytes with the most significant one in front, and counts the
    // data before padding: 21, not 24. Without it the reader could not tell padding from data. One
    // byte is enough for the count here because the data is far shorter than 256 bytes.
    const std::string text = z85({0, 0, 0, static_cast<unsigned char>(data.size())}) +
                             z85(Bytes(sealed.begin(), sealed.begin() + 24)) + z85(padded) + "\n";
    // crypto_box's key is shared, so the device opens its own message too.
    const auto got = run(device, {"open", "--z85", scratch.write("text", text)});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, message);
    const auto sealed_text = run(device, {"seal", "--z85", in});
    ASSERT_EQ(sealed_text.status, 0);
    EXPECT_EQ(sealed_text.out.size(), 5 + 30 + 30 + 1u) << "length, nonce, 21 bytes padded to 24, newline";

    // And a peer's message in that text form opens.
    Bytes nonce(24), answer(16 + 3);
    randombytes_buf(nonce.data(), nonce.size());
    // Three bytes seal to 16 + 3 = 19. The peer's secret key with the device's public key gives
    // the same shared key as the device's secret key with the peer's public key, which is why the
    // device can open this.
    ASSERT_EQ(crypto_box_easy(answer.data(), reinterpret_cast<const unsigned char *>("abc"), 3, nonce.data(),
                              device_box.data(), p.box_sk.data()),
              0);
    Bytes answer_padded = answer;
    // 19 bytes need one zero byte to reach 20, which makes 25 characters. The length in front of
    // the text stays 19.
    answer_padded.resize(20, 0);
    const auto ok = run(device, {"open", "--z85", scratch.write("answer", z85({0, 0, 0, 19}) + z85(nonce) +
                                                                             z85(answer_padded) + "\n")});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "abc");
}

// One command line with the complaint it must cause. The exit status tells the kinds apart: 64 for
// a command line put together wrongly, 65 for an argument or input whose content is bad, and 1 for
// an input file that cannot be opened.
struct Refusal {
    const char *name;
    Args args;  // "@" stands for a scratch file holding `input`
    std::string input;
    int status;
    std::string err;  // the line's start
};

TEST(TarvpkiCommand, BadInputIsRefusedInOneLineAndTheVaultIsUntouched)
{
    const peer::Peer p = peer::make_peer();
    const std::string box = hex(p.box_pk), sign = hex(p.sign_pk);
    // Several inputs sit just past a limit. A binary container of 39 bytes is one short of nonce
    // and tag, 24 + 16. The 40 zeros of the truncated text are 5 for the length, 30 for the nonce
    // and 5 for data, only 4 bytes and less than a tag. The five quotation marks are a group
    // outside the Z85 alphabet, and "abcde" is not a multiple of 4 bytes long.
    const std::vector<Refusal> cases = {
        {"UUID", {"activate", "not-a-uuid", box, sign}, "", 65,
         "tarvpki activate: TARVPKI_E_BAD_UUID (13): the UUID text does not parse"},
        {"nil UUID", {"activate", "00000000-0000-0000-0000-000000000000", box, sign}, "", 65,
         "tarvpki activate: the nil UUID enrolls nothing"},
        {"key length", {"activate", uuid, box.substr(2), sign}, "", 65, "tarvpki activate: PEER_BOX_PK is neither"},
        // A hex key is 64 digits exactly: one short, and one or two over,
        // whose first 64 would make a key.
        {"key of 63 hex digits", {"activate", uuid, box.substr(1), sign}, "", 65,
         "tarvpki activate: PEER_BOX_PK is neither"},
        {"key of 65 hex digits", {"activate", uuid, box + "0", sign}, "", 65, "tarvpki activate: PEER_BOX_PK is neither"},
        {"key of 66 hex digits", {"activate", uuid, box, sign + "00"}, "", 65,
         "tarvpki activate: PEER_SIGN_PK is neither"},
        {"key digits", {"activate", uuid, box, std::string(63, '0') + "g"}, "", 65,
         "tarvpki activate: PEER_SIGN_PK is neither"},
        {"Z85 key outside the alphabet", {"activate", uuid, std::string(39, '0') + "~", sign}, "", 65,
         "tarvpki activate: PEER_BOX_PK is neither"},
        {"truncated container", {"open", "@"}, std::string(39, 'x'), 65,
         "tarvpki open: TARVPKI_E_BAD_CIPHERTEXT_LEN (24): "},
        {"truncated text container", {"open", "--z85", "@"}, std::string(40, '0'), 65, "tarvpki open: "},
        {"malformed text container", {"open", "--z85", "@"}, std::string(35, '0') + "\"\"\"\"\"", 65,
         "tarvpki open: the container text is not Z85"},
        {"missing input", {"seal", "/nonexistent/message"}, "", 1, "tarvpki seal: cannot open /nonexistent/message"},
        {"unknown option", {"status", "--verbose"}, "", 64, "tarvpki status: unknown option --verbose"},
        {"unknown short option", {"seal", "-x"}, "", 64, "tarvpki seal: unknown option -x"},
        {"unknown command", {"frobnicate"}, "", 64, "tarvpki: unknown command frobnicate"},
        {"reset unconfirmed", {"reset"}, "", 64, "tarvpki reset: reset moves the Vault to Sone.8"},
        {"z85 length", {"z85", "encode", "@"}, "abcde", 65, "tarvpki z85 encode: "},
        // crypto_box refuses these peer keys: every later seal would fail.
        {"all-zero peer box key", {"activate", uuid, std::string(64, '0'), sign}, "", 65,
         "tarvpki activate: PEER_BOX_PK is a point of low order"},
        {"peer box key of order 8",
         {"activate", uuid, "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800", sign}, "", 65,
         "tarvpki activate: PEER_BOX_PK is a point of low order"},
        {"--peer-keys and keys", {"activate", "--peer-keys", "@", uuid, box, sign}, box + " " + sign + "\n", 64,
         "tarvpki activate: with --peer-keys only the UUID is given"},
        {"--peer-keys empty", {"activate", "--peer-keys", "@", uuid}, "", 65, "tarvpki activate: "},
        {"--peer-keys with one key", {"activate", "--peer-keys", "@", uuid}, box + "\n", 65,
         "tarvpki activate: "},
        {"--peer-keys with a bad key", {"activate", "--peer-keys", "@", uuid}, box + " x\n", 65,
         "tarvpki activate: PEER_SIGN_PK is neither"},
        {"a flag given a value", {"status", "--json=yes"}, "", 64, "tarvpki status: --json takes no value"},
        {"binary given as text", {"open", "--z85", "@"}, std::string(70, '\x01'), 65,
         "tarvpki open: the container text is not Z85 of the form tarvpki seal --z85 writes (the input is binary: "
         "leave out --z85)"},
        {"--version with an operand", {"--version", "status"}, "", 64,
         "tarvpki: --version takes no arguments, not status (see tarvpki --help)"},
        {"peer without its command", {"peer"}, "", 64,
         "tarvpki peer: needs a command: keygen, seal or open (see tarvpki peer --help)"},
        {"keygen to standard output", {"peer", "keygen", "-"}, "", 64, "tarvpki peer keygen: the key file holds"},
    };
    // A case expects the same status with and without a Vault, so bad input has to be reported
    // ahead of the Vault's state. Sealing a missing file gives 1 even on a device with no Vault,
    // whereas sealing a good file there gives 2, as the next test checks.
    for (const bool with_vault : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_vault ? ", with a Vault" : ", with no Vault"));
            Device device;
            Scratch scratch;
            // The planted Vault is already enrolled, with the peer and UUID that many activate
            // cases name. Those cases must still end in 65 for the bad argument and not in a
            // report about the enrollment.
            if (with_vault)
                peer::plant(device, peer::enroll(oracle::fresh_record(), p, uuid));
            const auto before = migration::snapshot(device.vault_path());
            // The arguments are copied because the table is used again in the second round, when
            // the scratch file has another path.
            Args args = c.args;
            // Only an argument that is exactly "@" is replaced; an "@" inside a longer one stays.
            // The input file is written for each case, also for those that never name it.
            std::replace(args.begin(), args.end(), std::string("@"), scratch.write("input", c.input));
            const auto r = run(device, args);
            EXPECT_EQ(r.status, c.status) << r.out << r.err;
            expect_one_line(r, c.err);
            EXPECT_EQ(migration::snapshot(device.vault_path()), before);
            EXPECT_EQ(folder_names(device), with_vault ? Args{"Sone.9"} : Args{}) << "none created, none set aside";
        }
    }
}

// Each block builds its own Device, so no block sees the Vault, identity or environment of
// another. Status 2 means that the state of the Vault stops the command, 1 that an operation
// failed.
TEST(TarvpkiCommand, FailuresOfTheLibraryNameTheirCode)
{
    const peer::Peer p = peer::make_peer();
    {
        // Enrolled with another peer (the same enrollment again changes nothing).
        Device device;
        // The UUID is the same in the record and on the command line. The peer's keys alone make
        // this another enrollment.
        peer::plant(device, peer::enroll(oracle::fresh_record(), peer::make_peer(), uuid));
        const auto r = run(device, {"activate", uuid, hex(p.box_pk), hex(p.sign_pk)});
        EXPECT_EQ(r.status, 2) << "the Vault's state stops the command";
        expect_one_line(r, "tarvpki activate: TARVPKI_E_ALREADY_ACTIVATED (12): activation asked for while activated: "
                           "with another enrollment; run tarvpki deactivate first");
    }
    {
        Device device;
        // A fresh record is a Vault with keys but no enrollment. The block after this one has no
        // Vault at all; the status is the same, and the line goes on to say so.
        peer::plant(device, oracle::fresh_record());
        Scratch scratch;
        const auto r = run(device, {"seal", scratch.write("m", "hi")});
        EXPECT_EQ(r.status, 2);
        expect_one_line(r, "tarvpki seal: the device is not activated");
        // Without -o the container would go to standard output, so a failed seal must leave that
        // empty: a program reading from a pipe gets nothing it could take for a container.
        EXPECT_EQ(r.out, "");
    }
    {
        Device device;  // no Vault: nothing to seal with, and none is made
        Scratch scratch;
        const auto r = run(device, {"seal", scratch.write("m", "hi")});
        EXPECT_EQ(r.status, 2);
        expect_one_line(r, "tarvpki seal: the device is not activated: it has no Vault yet");
        EXPECT_TRUE(folder_names(device).empty());
    }
    {
        Device device;  // no serial number: the key cannot be derived
        // The status here is 1 and not 2: without the serial number there is no key to look at a
        // Vault with, so the failure says nothing about the Vault's state.
        device.id.serial.reset();
        const auto r = run(device, {"activate", uuid, hex(p.box_pk), hex(p.sign_pk)});
        EXPECT_EQ(r.status, 1);
        expect_one_line(r, "tarvpki activate: VAULT_E_KEY (54): the device-bound Vault key cannot be derived: "
                           "unreadable: the serial number (the system SDK gives none); nothing was looked at or "
                           "changed");
        EXPECT_NE(r.err.find("on a workstation run it in tarvpki-device"), std::string::npos) << r.err;
        EXPECT_TRUE(folder_names(device).empty());
    }
    {
        // status's read of the Vault fails: the read's own code, no
        // evidence against the file, which is left where it is. Its one
        // read of the Vault is its last: the derivation's reads come first.
        Device device;
        peer::plant(device, oracle::fresh_record());
        const auto before = migration::snapshot(device.vault_path());
        // The preload has to be in place before the probe runs, since the probe's count of read
        // calls is what tells which call to make fail.
        device.with_fault_preload();
        const auto counted = device.probe({"compat-is-new", "calls:read"});
        ASSERT_EQ(counted.status, 0) << counted.err;
        // If the probe counts 6 reads, status makes 5 and TARVFAULT becomes read:5:EIO, which hits
        // the read of the Vault. Should the number of reads in the probe or in status change, the
        // subtraction below has to change with it, or the fault lands on a read of the derivation.
        const unsigned long reads = std::stoul(counted.line("calls")["calls"]);
        // compat-is-new reads the serial number twice (for the key, then the
        // nonce), status once.
        device.environment.push_back("TARVFAULT=read:" + std::to_string(reads - 1) + ":EIO");
        const auto r = run(device, {"status"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        expect_one_line(r, "tarvpki status: VAULT_E_READ (59): reading the 512 bytes failed or returned fewer: "
                           "/.system_info/Sone.9 cannot be read");
        EXPECT_NE(r.out.find("next:         look again once Sone.9 can be read"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("reset"), std::string::npos) << "nothing destructive: " << r.out;
        EXPECT_EQ(migration::snapshot(device.vault_path()), before);
        EXPECT_EQ(folder_names(device), Args{"Sone.9"});
    }
    {
        // Enrolled, by another program, with a key crypto_box refuses.
        Device device;
        Scratch scratch;
        // A copy, because p itself is used again with its real key in the next block.
        peer::Peer zero = p;
        zero.box_pk.assign(zero.box_pk.size(), 0);
        // The record is built directly, so it never passes the check with which activate turns
        // such a key away. Seal then has to deal with the key itself.
        peer::plant(device, peer::enroll(oracle::fresh_record(), zero, uuid));
        const auto r = run(device, {"seal", scratch.write("m", "hi")});
        EXPECT_EQ(r.status, 1);
        expect_one_line(r, "tarvpki seal: TARVPKI_E_ENCRYPT (21): crypto_box sealing failed: the enrolled peer box key "
                           "is of low order: deactivate, then activate with the peer's real key");
        EXPECT_EQ(r.out, "");
    }
    {
        Device device;
        Scratch scratch;
        peer::plant(device, peer::enroll(oracle::fresh_record(), p, uuid));
        // 44 bytes are enough for a nonce, a tag and a 4-byte message, so the length check passes
        // and the tag is what fails. Below 40 bytes the answer would be BAD_CIPHERTEXT_LEN and
        // status 65.
        Bytes forged(24 + 16 + 4, 7);
        harness::write_file(scratch.path("forged"), forged);
        const auto r = run(device, {"open", scratch.path("forged")});
        EXPECT_EQ(r.status, 1);
        expect_one_line(r, "tarvpki open: TARVPKI_E_DECRYPT (26): crypto_box opening failed");
        EXPECT_EQ(r.out, "");
    }
}

// A record whose box_pk is not the public key of its box_sk: a file holding
// it authenticates under the current key, yet tarvpki_init does not trust it.
Bytes mismatched_record()
{
    Bytes record = peer::enroll(oracle::fresh_record(), peer::make_peer(), uuid);
    // One flipped bit in the public key while box_sk stays as it was. The change is made before
    // the record is sealed into a file, so the file's own authentication still holds and only
    // comparing the two keys can reveal it.
    record[oracle::box_pk_at] ^= 0x01;
    return record;
}

// Three kinds of Vault meet six commands, each pair on a new device. In each case the command must
// stop with status 2, name the step that helps, and leave both Vault files as they were.
TEST(TarvpkiCommand, NoSubcommandOpensALegacyOrForeignVault)
{
    harness::Identity other;
    // The Vault key is bound to the device's identity, serial number included, so a file made for
    // this identity does not open on the device under test.
    other.serial = "TV0042-0009-Z";
    const peer::Peer p = peer::make_peer();
    // These are functions and not ready bytes because two of the files depend on the identity of
    // the device they are planted on, and that device is only made inside the loop. The captured p
    // and other live until the end of the test.
    const std::vector<std::pair<const char *, std::function<Bytes(const Device &)>>> vaults = {
        {"legacy",
         [&](const Device &d) { return migration::legacy_file(d.id, peer::enroll(oracle::fresh_record(), p, uuid)); }},
        {"sealed on another device",
         [&](const Device &) { return migration::current_file(other, peer::enroll(oracle::fresh_record(), p, uuid)); }},
        {"key pair that does not match", [](const Device &d) { return migration::current_file(d.id, mismatched_record()); }},
    };
    Scratch scratch;
    const std::string message = scratch.write("m", "hi");
    // 60 bytes are more than the 40 a container needs, so open gets past the length check and
    // reaches the Vault. A shorter file would end in 65 and prove nothing here.
    const std::string container = scratch.write("c", std::string(60, 'x'));
    const std::vector<Args> commands = {
        {"status"}, {"status", "--json"}, {"activate", uuid, hex(p.box_pk), hex(p.sign_pk)},
        {"deactivate"}, {"seal", message}, {"open", container}};
    for (const auto &[name, seal] : vaults) {
        for (const auto &command : commands) {
            SCOPED_TRACE(std::string(name) + ": " + command[0]);
            Device device;
            harness::write_file(device.vault_path(), seal(device), 0400);
            // A good Vault set aside earlier: setting this one aside would overwrite it.
            harness::write_file(device.set_aside_path(), migration::current_file(device.id, oracle::fresh_record()),
                                0400);
            const auto before = migration::snapshot(device.vault_path());
            const auto aside = migration::snapshot(device.set_aside_path());
            const auto r = run(device, command);
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            // The expected advice depends on the file at Sone.8 as well. With nothing set aside
            // there, a Vault that does not open gets reset --yes as its next step and not recover,
            // which a later test checks.
            const bool legacy = std::string(name) == "legacy";
            expect_one_line(r, "tarvpki " + command[0] + (legacy ? ": the Vault opens under " : ": VAULT_E_"));
            // Sone.8 holds a Vault and Sone.9 opens under neither key: recover
            // brings it back, and needs no --force.
            EXPECT_NE(r.err.find(legacy ? "run tarvpki migrate" : "next: tarvpki recover"), std::string::npos)
                << r.err;
            EXPECT_EQ(migration::snapshot(device.vault_path()), before);
            EXPECT_EQ(migration::snapshot(device.set_aside_path()), aside);
            EXPECT_EQ(folder_names(device), (Args{"Sone.8", "Sone.9"})) << "nothing set aside";
        }
    }
}

TEST(TarvpkiCommand, MigrateMovesALegacyVaultWithItsKeys)
{
    Device device;
    const Bytes record = migration::enrolled_record();
    harness::write_file(device.vault_path(), migration::legacy_file(device.id, record), 0600);
    // tarvpki(1)'s rule: the Vault's state asks for an operator.
    const auto check = run(device, {"migrate", "--check"});
    EXPECT_EQ(check.status, 2);
    // This run still finds a legacy Vault to move, so the --check before it cannot have migrated
    // anything.
    const auto r = run(device, {"migrate"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "the Vault was migrated to the current key derivation\n");
    // The whole record must come through, not just the keys: a lost or changed enrollment would
    // cut the device off from its peer.
    EXPECT_EQ(migration::current_record(device), record);
    const auto status = run(device, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find(z85(oracle::slice(record, oracle::box_pk_at, 32))), std::string::npos) << status.out;
}

TEST(TarvpkiCommand, NoOutputCarriesASecret)
{
    Enrolled enrolled;
    const auto &[device, scratch, p, record] = enrolled;
    const std::string device_box = z85(oracle::slice(record, oracle::box_pk_at, 32));
    run(device, {"peer", "keygen", scratch.path("peer.key")});
    // The order matters, as each command meets the state left by the ones before it: deactivate
    // comes before activate, and reset near the end, so that the last status shows the new Vault.
    // Results are not checked, because what a failing command prints is searched as well. The
    // second seal reads the file "m" written for the first.
    const std::vector<Args> commands = {
        {"--help"}, {"status"}, {"status", "--hex"}, {"status", "--json"}, {"status", "--json", "--hex"},
        {"seal", scratch.write("m", "hi")}, {"seal", "--z85", scratch.path("m")},
        {"open", scratch.write("c", std::string(44, 'x'))}, {"migrate", "--check"}, {"migrate"},
        {"deactivate"}, {"deactivate", "--hex"}, {"activate", uuid, hex(p.box_pk), hex(p.sign_pk)},
        {"activate", "--hex", uuid, hex(p.box_pk), hex(p.sign_pk)}, {"recover"}, {"reset", "--yes"},
        {"status", "--hex"}};
    std::string seen;
    for (const auto &command : commands) {
        const auto r = run(device, command);
        seen += r.out + r.err;
    }
    const Bytes after = peer::stored_record(device);  // the fresh Vault of reset
    ASSERT_EQ(after.size(), oracle::record_size);
    // Reset replaces the keys, so there are two sets of secrets to look for: those of the record
    // the test began with and those of the Vault at the end.
    for (const Bytes *rec : {&record, &after}) {
        for (const auto &[at, size] : {std::pair{oracle::box_sk_at, 32}, {oracle::sign_sk_at, 32},
                                       {oracle::device_secret_at, 64}}) {
            const Bytes secret = oracle::slice(*rec, at, static_cast<std::size_t>(size));
            // Only the start of each secret is searched for, so that a secret printed in part is
            // found too. 16 hex digits and 10 Z85 characters both stand for 8 bytes, too many to
            // match by chance.
            EXPECT_EQ(seen.find(hex(secret).substr(0, 16)), std::string::npos) << "hex at " << at;
            EXPECT_EQ(seen.find(z85(secret).substr(0, 10)), std::string::npos) << "Z85 at " << at;
        }
    }
    EXPECT_NE(seen.find(z85(oracle::slice(after, oracle::box_pk_at, 32))), std::string::npos)
        << "the public key of the fresh Vault was shown: the check looks at real output";
}

}  // namespace

namespace {

std::string upper(std::string text)
{
    // The parameter is unsigned char because toupper is undefined for negative values other than
    // EOF, which a plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The texts a public key may be given in, each activating with exactly the key.
TEST(TarvpkiCommand, EveryFormOfAKeyActivatesWithItsBytes)
{
    Bytes dashed(32, 0x11);
    // 0xC4B20100 = 3300000000 lies in [63 * 85^4, 64 * 85^4): first digit '-',
    // so Z85 keys may begin with '-'; they are arguments, not options.
    dashed[0] = 0xC4, dashed[1] = 0xB2, dashed[2] = 0x01, dashed[3] = 0x00;
    // 85^4 is 52200625, and 3300000000 / 52200625 is about 63.2, so the first digit is 63, for
    // which Z85 writes '-'. The check keeps the case honest: with another first character it would
    // no longer show that a key can be told from an option.
    ASSERT_EQ(z85(dashed)[0], '-');
    Bytes digits(32);
    // The bytes run from 0xa0 to 0xbf. Each hex pair starts with a letter, so upper case really
    // differs from lower case, and no two bytes are equal, so bytes put in the wrong place would
    // show.
    for (std::size_t i = 0; i < digits.size(); ++i)
        digits[i] = static_cast<unsigned char>(0xa0 + i);  // hex digits a to f in every key
    const std::vector<std::pair<const char *, std::function<std::string(const Bytes &)>>> forms = {
        {"Z85 beginning with '-'", z85},
        {"lower-case hex", [](const Bytes &k) { return hex(k); }},
        {"upper-case hex", [](const Bytes &k) { return upper(hex(k)); }},
    };
    for (const auto &[name, text] : forms) {
        SCOPED_TRACE(name);
        Device device;
        // The name of the form chooses the key, so a Z85 form must keep a name that starts with
        // "Z85" to be tried with the leading dash.
        const Bytes &box = std::string(name).starts_with("Z85") ? dashed : digits;
        Bytes sign = box;
        // The signing key differs from the box key in its last byte alone. That is enough to
        // notice the two being swapped, and it leaves the first group as it was, so in Z85 both
        // arguments begin with '-'.
        sign[31] ^= 0xff;
        const auto activate = run(device, {"activate", uuid, text(box), text(sign)});
        ASSERT_EQ(activate.status, 0) << activate.err;
        const Bytes record = peer::stored_record(device);
        EXPECT_EQ(oracle::slice(record, oracle::peer_box_pk_at, 32), box);
        EXPECT_EQ(oracle::slice(record, oracle::peer_sign_pk_at, 32), sign);
    }
}

}  // namespace

namespace {

// The line keygen prints goes to activate through a file or standard input,
// in Z85 or (keygen --hex) in hex, and activates with exactly those keys.
TEST(TarvpkiCommand, ActivateTakesKeygensLineFromAFileOrStandardInput)
{
    struct Case {
        const char *name;
        bool hex_keys;
        bool from_stdin;
    };
    const std::vector<Case> cases = {
        {"Z85 in a file", false, false}, {"hex in a file", true, false}, {"Z85 on standard input", false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.from_stdin && harness::emulated())
            continue;  // a host shell in front of an emulated command loads its preloads
        Device device;
        Scratch scratch;
        Args keygen = {"peer", "keygen", scratch.path("peer.key")};
        if (c.hex_keys)
            keygen.insert(keygen.begin() + 2, "--hex");
        const auto keys = run(device, keygen);
        ASSERT_EQ(keys.status, 0) << keys.err;
        // Two keys of 64 hex digits or 40 Z85 characters, the space between them and the newline:
        // 130 or 82 characters.
        ASSERT_EQ(keys.out.size(), c.hex_keys ? 2 * 64 + 2u : 2 * 40 + 2u) << keys.out;
        const std::string line = scratch.write("peer.pub", keys.out);
        // With sh -c the first argument after the script becomes $0, here the file, and the rest
        // become "$@", here the command. That lets the redirection name the file without quoting
        // its path into the script, and exec makes the status that of tarvpki and not of a shell
        // around it.
        const auto r = c.from_stdin ? device.run_behind({"/bin/sh", "-c", "exec \"$@\" <\"$0\"", line},
                                                        {tarvpki, "activate", "--peer-keys", "-", uuid})
                                    : run(device, {"activate", "--peer-keys", line, uuid});
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes record = peer::stored_record(device);
        // Builds the text of a key from the stored bytes, in the form keygen was asked for. The
        // comparison below then runs backwards, from the Vault to the printed line, and covers the
        // order of the keys and the separators too.
        const auto key_text = [&](std::size_t at) {
            const Bytes key = oracle::slice(record, at, 32);
            return c.hex_keys ? hex(key) : z85(key);
        };
        EXPECT_EQ(keys.out, key_text(oracle::peer_box_pk_at) + " " + key_text(oracle::peer_sign_pk_at) + "\n");
        EXPECT_EQ(peer::field(record, oracle::uuid_at, 16), hex(peer::uuid_bytes(uuid)));
    }
}

TEST(TarvpkiCommand, PeerKeysInputThatIsNotKeygensLineIsSaidSo)
{
    const peer::Peer p = peer::make_peer();
    // The shape of the line is judged strictly: one key alone is refused, and so are two good keys
    // with two spaces between them. The path in the message tells the user which file to look at.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "is empty: it should hold the line that tarvpki peer keygen prints"},
        {hex(p.box_pk) + "\n", "is not the line that tarvpki peer keygen prints"},
        {hex(p.box_pk) + "  " + hex(p.sign_pk) + "\n", "is not the line that tarvpki peer keygen prints"},
    };
    for (const auto &[input, says] : cases) {
        SCOPED_TRACE(input);
        Device device;
        Scratch scratch;
        const std::string file = scratch.write("peer.pub", input);
        const auto r = run(device, {"activate", "--peer-keys", file, uuid});
        EXPECT_EQ(r.status, 65);
        expect_one_line(r, "tarvpki activate: " + file + " " + says);
        // Activate would create a Vault on this empty device, so the line has to be rejected
        // before that happens.
        EXPECT_TRUE(folder_names(device).empty());
    }
}

// A second run of keygen on the same file says what to do and changes nothing.
TEST(TarvpkiCommand, KeygenNeverOverwritesAndSaysWhatToDo)
{
    Device device;
    Scratch scratch;
    const std::string key = scratch.path("peer.key");
    ASSERT_EQ(run(device, {"peer", "keygen", key}).status, 0);
    const auto before = harness::read_file(key);
    const auto r = run(device, {"peer", "keygen", key});
    EXPECT_EQ(r.status, 1);
    expect_one_line(r, "tarvpki peer keygen: " + key + " exists, and keygen never overwrites a key file");
    EXPECT_NE(r.err.find("give a new FILE, or remove " + key + " to make new keys"), std::string::npos) << r.err;
    // A line printed here would offer public keys whose secret keys were never saved, and a device
    // enrolled with them would seal messages that nobody can open.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(harness::read_file(key), before);
}

// Secret keys that others may read or change are refused, as ssh does.
TEST(TarvpkiCommand, KeyFileThatOthersMayReadIsRefused)
{
    Device device;
    Scratch scratch;
    const std::string key = scratch.path("peer.key");
    ASSERT_EQ(run(device, {"peer", "keygen", key}).status, 0);
    const std::string message = scratch.write("m", "hi");
    // The message is never opened in this test, so a valid public key of any peer will do.
    const std::string device_box = hex(peer::make_peer().box_pk);
    // One extra bit at a time gives the modes 0640, 0604 and 0602. Each call sets the whole mode,
    // so the bit of the round before is gone, and each bit has to be enough for a refusal by
    // itself.
    for (const fs::perms extra : {fs::perms::group_read, fs::perms::others_read, fs::perms::others_write}) {
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | extra);
        const auto r = run(device, {"peer", "seal", "--key", key, "--to", device_box, "-o", "-", message});
        EXPECT_EQ(r.status, 65);
        expect_one_line(r, "tarvpki peer seal: " + key + " holds secret keys but others may read or write it");
        EXPECT_NE(r.err.find("chmod 600 " + key), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The same key file and command now succeed, which shows that the mode alone caused the
    // refusals above.
    fs::permissions(key, fs::perms::owner_read);
    EXPECT_EQ(run(device, {"peer", "seal", "--key", key, "--to", device_box, "-o", "-", message}).status, 0)
        << "mode 0400 is private";
}

// -oFILE, -o FILE, --output FILE and --output=FILE all name the output file.
TEST(TarvpkiCommand, OptionValuesTakeEachFormOfGetopt)
{
    Enrolled enrolled;
    const auto &[device, scratch, p, record] = enrolled;
    const std::string in = scratch.write("m", "hi");
    const std::string out = scratch.path("out");
    const std::vector<Args> forms = {
        {"seal", "-o" + out, in}, {"seal", "-o", out, in}, {"seal", "--output", out, in}, {"seal", "--output=" + out, in},
        {"seal", in, "--output=" + out}};
    for (const auto &form : forms) {
        SCOPED_TRACE(form[1]);
        // Without this the file left by the form before would satisfy the checks below, even if
        // the present form wrote nothing. On the first round there is no file, and remove then
        // just returns false.
        fs::remove(out);
        const auto r = run(device, form);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_TRUE(harness::read_file(out));
        EXPECT_EQ(harness::read_file(out)->size(), 24 + 16 + 2u);
    }
    // The short and the long name count as one option, and giving it twice is a usage error even
    // when both values are the same.
    const auto twice = run(device, {"seal", "-o", out, "--output", out, in});
    EXPECT_EQ(twice.status, 64);
    expect_one_line(twice, "tarvpki seal: --output given twice");
}

// A container that does not open in the form given, yet is the other form,
// gets a hint; a container that is simply forged gets none.
TEST(TarvpkiCommand, OpeningTheOtherFormHintsAtIt)
{
    Enrolled enrolled;
    const auto &[device, scratch, p, record] = enrolled;
    const std::string device_box = z85(oracle::slice(record, oracle::box_pk_at, 32));
    const std::string message = scratch.write("m", "a reply");
    ASSERT_EQ(run(device, {"peer", "keygen", scratch.path("peer.key")}).status, 0);
    // The device seals to the enrolled peer, whose keys are the test's own;
    // the key file's peer opens what the device seals only when enrolled with
    // it, so the device's own open is the case for the text form here.
    ASSERT_EQ(run(device, {"seal", "--z85", "-o", scratch.path("text"), message}).status, 0);
    const std::string hint = "the input looks like the text form of a container: give --z85";
    // The text is 5 + 30 + 30 + 1 = 66 bytes for a 7-byte message. Read as binary it is long
    // enough to pass the length check, so it fails at the tag, and only the hint tells this
    // mistake from a forgery.
    const auto device_open = run(device, {"open", scratch.path("text")});
    EXPECT_EQ(device_open.status, 1);
    expect_one_line(device_open, "tarvpki open: TARVPKI_E_DECRYPT (26): crypto_box opening failed: " + hint);
    const auto peer_open = run(device, {"peer", "open", "--key", scratch.path("peer.key"), "--from", device_box,
                                        scratch.path("text")});
    EXPECT_EQ(peer_open.status, 1);
    expect_one_line(peer_open, "tarvpki peer open: TARVPKI_E_DECRYPT (26): crypto_box opening failed: " + hint);
    // Also long enough to reach the tag check, but its bytes are outside the Z85 alphabet, so it
    // cannot be mistaken for text.
    const auto forged = run(device, {"open", scratch.write("forged", std::string(60, '\x07'))});
    EXPECT_EQ(forged.status, 1);
    // The whole of standard error is compared here, and not just the start of the line, since a
    // hint would come after the part that both messages share.
    EXPECT_EQ(forged.err, "tarvpki open: TARVPKI_E_DECRYPT (26): crypto_box opening failed\n");
}

// A Vault that opens under neither derivation: each command names what helps.
TEST(TarvpkiCommand, AVaultThatOpensUnderNeitherNamesWhatHelps)
{
    struct Case {
        const char *name;
        bool set_aside;  // a Vault waits at Sone.8
        Args command;
        int status;
        std::string says;
    };
    const peer::Peer p = peer::make_peer();
    // The field set_aside decides the advice: with no Vault at Sone.8 the way out is reset --yes,
    // with one there it is recover. The text in says may stand anywhere in the line, as the start
    // is checked separately.
    const std::vector<Case> cases = {
        {"status", false, {"status"}, 2,
         "VAULT_E_SIZE (58): the Vault file is not exactly 512 bytes long (nothing was changed; next: tarvpki reset "
         "--yes)"},
        {"seal", false, {"seal", "-o", "-"}, 2, "VAULT_E_SIZE (58)"},
        {"activate", false, {"activate", uuid, hex(p.box_pk), hex(p.sign_pk)}, 2, "next: tarvpki reset --yes"},
        {"recover", false, {"recover"}, 2,
         "nothing to recover: no Vault was set aside at /.system_info/Sone.8; the Vault opens under neither key "
         "derivation of this device: tarvpki reset --yes"},
        {"status, a Vault set aside", true, {"status"}, 2, "next: tarvpki recover)"},
        {"seal, a Vault set aside", true, {"seal", "-o", "-"}, 2, "next: tarvpki recover;"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        // 100 bytes in place of 512, so the size alone rules the file out, whatever key is tried.
        harness::write_file(device.vault_path(), Bytes(100, 0x5a), 0400);
        if (c.set_aside)
            harness::write_file(device.set_aside_path(), migration::current_file(device.id, oracle::fresh_record()),
                                0400);
        const auto before = folder_names(device);
        const auto r = run(device, c.command);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        expect_one_line(r, "tarvpki " + c.command[0] + ": ");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The story is status's: the line stays short.
        if (c.command[0] != "recover") {
            EXPECT_LE(r.err.size(), 200u) << r.err;
        }
        EXPECT_EQ(r.err.find("see tarvpki recover"), std::string::npos) << "no dead end: " << r.err;
        // With nothing set aside, forcing recover could bring nothing back, so the line must not
        // send the user there.
        if (!c.set_aside) {
            EXPECT_EQ(r.err.find("recover --force"), std::string::npos) << r.err;
        }
        EXPECT_EQ(folder_names(device), before);
    }
}

}  // namespace
