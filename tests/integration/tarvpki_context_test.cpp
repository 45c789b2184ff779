// SPDX-License-Identifier: ISC
// The installed tarvpki command's context commands (activate, deactivate,
// seal, open) and its output, run inside the simulated device: the keys
// come first, the command uses only the identity it looked at, "created"
// only once written, no output in the Vault's folder, and the words an
// operator needs for a key the shell split or a public line given as a key
// file.
#include "tarvpki_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using harness::hex;
using migration::folder_names;

namespace {

namespace fs = std::filesystem;
using namespace tarvpki_command;

// Every name in the Vault folder, its lock file too, with what it holds.
std::map<std::string, migration::FileSnapshot> whole_folder(const Device &device)
{
    std::map<std::string, migration::FileSnapshot> names;
    for (const auto &entry : fs::directory_iterator(device.state()))
        names[entry.path().filename().string()] = migration::snapshot(entry.path().string());
    return names;
}

// An enrolled device, or with `vault` false the same device without its
// Vault.
struct Scene : Enrolled {
    explicit Scene(bool vault)
    {
        if (!vault)
            fs::remove(device.vault_path());
    }
};

// The four context commands on an enrolled device, with their input.
std::vector<Args> context_commands(const Enrolled &enrolled)
{
    harness::write_file(enrolled.scratch.path("sealed"), sealed_for(enrolled, "a reply"));
    return {{"activate", uuid, hex(enrolled.p.box_pk), hex(enrolled.p.sign_pk)},
            {"deactivate"},
            {"seal", "-o", enrolled.scratch.path("out"), enrolled.scratch.write("m", "hi")},
            {"open", "-o", enrolled.scratch.path("out"), enrolled.scratch.path("sealed")}};
}

// Whatever path names the Vault's folder, no output goes there: every
// command that writes a file refuses it before it reads or opens anything,
// and the folder stays name for name and byte for byte as it was.
TEST(TarvpkiContext, NoOutputIsEverWrittenInTheVaultFolder)
{
    Enrolled enrolled;
    const Device &device = enrolled.device;
    const Scratch &scratch = enrolled.scratch;
    harness::write_file(device.set_aside_path(), migration::current_file(device.id, oracle::fresh_record()), 0400);
    ASSERT_EQ(run(device, {"peer", "keygen", scratch.path("peer.key")}).status, 0);
    const std::string four = scratch.write("four", "abcd");
    const std::string text = scratch.write("text", "HelloWorld");
    harness::write_file(scratch.path("sealed"), sealed_for(enrolled, "a reply"));
    // The lock file is there, as after any load.
    ASSERT_EQ(run(device, {"seal", "-o", scratch.path("first"), four}).status, 0);
    fs::create_directory_symlink(device.state(), scratch.path("vault-link"));
    fs::create_directory(scratch.path("below"));
    const std::string device_box = hex(oracle::slice(enrolled.record, oracle::box_pk_at, 32));
    const std::vector<std::string> outputs = {
        "/.system_info/Sone.9",
        "/.system_info/Sone.8",
        "/.system_info/.Sone.9.lock",
        "/.system_info/new",
        "/.system_info/../.system_info/Sone.9",
        scratch.path("below") + "/../vault-link/Sone.9",
        scratch.path("vault-link") + "/Sone.9",
        device.state() + "/Sone.9",
    };
    const auto before = whole_folder(device);
    ASSERT_TRUE(before.contains(".Sone.9.lock"));
    for (const std::string &out : outputs) {
        const std::vector<Args> commands = {
            {"z85", "encode", "-o", out, four},
            {"z85", "decode", "--output=" + out, text},
            {"seal", "-o", out, four},
            {"open", "-o" + out, scratch.path("sealed")},
            {"peer", "seal", "--key", scratch.path("peer.key"), "--to", device_box, "-o", out, four},
            {"peer", "open", "--key", scratch.path("peer.key"), "--from", device_box, "-o", out, four},
            {"peer", "keygen", out},
        };
        for (const Args &command : commands) {
            const std::string name = command[0] == "peer" || command[0] == "z85" ? command[0] + " " + command[1]
                                                                                  : command[0];
            SCOPED_TRACE(name + " to " + out);
            const auto r = run(device, command);
            EXPECT_EQ(r.status, 64) << r.out << r.err;
            expect_one_line(r, "tarvpki " + name + ": " + out + " is in the Vault's folder /.system_info, where no "
                                                                "output ever goes");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(whole_folder(device), before);
        }
    }
}

// With an identifier of the device unreadable, every context command says
// which one, with 54, exits 1, advises nothing that moves a file, and
// leaves the folder as it was: the Vault is good, only the key is missing.
TEST(TarvpkiContext, EveryCommandDerivesTheKeysFirstAndNamesWhatCannotBeRead)
{
    struct Case {
        const char *name;
        std::function<void(harness::Identity &)> unreadable;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"serial number", [](harness::Identity &id) { id.serial.reset(); },
         "the serial number (the system SDK gives none)"},
        {"interface count", [](harness::Identity &id) { id.netif_num.reset(); },
         "the count of internal interfaces (/proc/sys/kernel/tarv_internal_netif_num)"},
        {"second MAC address", [](harness::Identity &id) { id.macs[1].reset(); },
         "the MAC address of internal interface 2 (/proc/sys/kernel/tarv_mac_address2)"},
        {"capability word", [](harness::Identity &id) { id.hwcap.reset(); },
         "the hardware-capability word (AT_HWCAP)"},
    };
    for (const Case &c : cases) {
        Enrolled enrolled;  // its Vault sealed under the whole identity
        const std::vector<Args> commands = context_commands(enrolled);
        c.unreadable(enrolled.device.id);
        const auto before = whole_folder(enrolled.device);
        for (const Args &command : commands) {
            SCOPED_TRACE(std::string(c.name) + ": " + command[0]);
            const auto r = run(enrolled.device, command);
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            expect_one_line(r, "tarvpki " + command[0] +
                                   ": VAULT_E_KEY (54): the device-bound Vault key cannot be derived: unreadable: " +
                                   c.words + "; nothing was looked at or changed");
            EXPECT_EQ(r.err.find("reset"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("recover"), std::string::npos) << r.err;
            EXPECT_EQ(whole_folder(enrolled.device), before);
        }
    }
}

// Another process changes Sone.9 between the command's look and its load:
// the command fails in one line saying so, and writes nothing (the load may
// have set a file aside and made a fresh identity, which must never reach
// the folder).
TEST(TarvpkiContext, ACommandUsesOnlyTheIdentityItLookedAt)
{
    struct Case {
        const char *name;
        std::size_t command;  // of context_commands
        bool vault;           // an enrolled Vault at Sone.9, else none
        bool legacy;          // what comes meanwhile: a legacy Vault, else a current one, of another identity
    };
    const std::vector<Case> cases = {
        {"activate, a legacy Vault comes", 0, true, true},
        {"activate on no Vault, a Vault comes", 0, false, false},
        {"deactivate, a legacy Vault comes", 1, true, true},
        {"seal, another identity comes", 2, true, false},
        {"open, a legacy Vault comes", 3, true, true},
        {"open, another identity comes", 3, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene enrolled(c.vault);
        Device &device = enrolled.device;
        if (c.vault && c.command == 0)  // activate: a Vault not activated yet
            peer::plant(device, oracle::fresh_record());
        Args argv = context_commands(enrolled)[c.command];
        argv.insert(argv.begin(), tarvpki);
        // tarvpki_init's first step, the open of the lock: the first open
        // whose failure fails the load.
        const unsigned long load = first_call_failing_with(device, argv, "openat", "EIO", "the Vault was not loaded");
        ASSERT_NE(load, 0u);
        const Bytes other = peer::enroll(oracle::fresh_record(), enrolled.p, uuid);
        const Bytes coming = c.legacy ? migration::legacy_file(device.id, other) : migration::current_file(device.id, other);
        const auto r = run_interrupted(device, argv, pause_at("openat", load), [&] {
            harness::write_file(device.state() + "/coming", coming, 0400);
            fs::rename(device.state() + "/coming", device.vault_path());
        });
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        expect_one_line(r, "tarvpki " + argv[1] + ": the Vault changed meanwhile: another process replaced or moved "
                                                  "/.system_info/Sone.9 between this command's look and its load");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(enrolled.scratch.path("out")));
        if (c.legacy) {
            // The load set it aside; the fresh identity it made is in no file.
            EXPECT_EQ(harness::read_file(device.set_aside_path()), coming);
            EXPECT_EQ(folder_names(device), Args{"Sone.8"});
        } else {
            EXPECT_EQ(harness::read_file(device.vault_path()), coming);
            EXPECT_EQ(folder_names(device), Args{"Sone.9"});
        }
    }
}

// A link at Sone.9 to a trusted Vault elsewhere is the Vault the library
// loads through it: seal and open use it, and the link and its target stay
// as they were.
TEST(TarvpkiContext, ALinkToATrustedVaultIsTheLibrarysVault)
{
    Enrolled enrolled;
    Device &device = enrolled.device;
    const std::string target = enrolled.scratch.path("vault");
    fs::rename(device.vault_path(), target);
    fs::create_symlink(target, device.vault_path());
    const auto link = migration::snapshot(device.vault_path());
    const auto file = migration::snapshot(target);
    harness::write_file(enrolled.scratch.path("sealed"), sealed_for(enrolled, "through a link"));
    const auto opened = run(device, {"open", "-o", "-", enrolled.scratch.path("sealed")});
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, "through a link");
    const auto sealed = run(device, {"seal", "--z85", enrolled.scratch.write("m", "hi")});
    EXPECT_EQ(sealed.status, 0) << sealed.err;
    EXPECT_EQ(migration::snapshot(device.vault_path()), link);
    EXPECT_EQ(migration::snapshot(target), file);
    EXPECT_EQ(folder_names(device), Args{"Sone.9"});
}

// activate says "created" only once the flush wrote the fresh Vault; a
// flush that fails says why, with the errno the library left.
TEST(TarvpkiContext, CreatedIsSaidOnlyOnceTheVaultIsWritten)
{
    const peer::Peer p = peer::make_peer();
    const Args activate = {"activate", uuid, hex(p.box_pk), hex(p.sign_pk)};
    {
        Device device;
        const auto r = run(device, activate);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("created a new Vault at /.system_info/Sone.9\n")) << r.out;
        const auto record = migration::current_record(device);
        ASSERT_TRUE(record);
        EXPECT_EQ(oracle::slice(*record, oracle::uuid_at, 16), peer::uuid_bytes(uuid));
    }
    struct Case {
        const char *name;
        std::function<void(Device &)> set_up;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        // The store says why, with the errno it left.
        {"a read-only folder", [](Device &d) { d.read_only_state = true; }, 1,
         "VAULT_E_CREATE (64): the Vault file cannot be created or put in place: the Vault was not written: "
         "Read-only file system"},
        // The look finds that nothing can be stored, and no load is made.
        {"no folder", [](Device &d) { d.system_info = false; }, 2,
         "there is no folder /.system_info, which the library does not make"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        c.set_up(device);
        const auto r = run(device, activate);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out.find("created"), std::string::npos) << r.out;
        expect_one_line(r, "tarvpki activate: " + c.says);
    }
}

// A write whose folder sync fails (66 after the rename) is said as what it
// is: Sone.9 holds what the command wrote, a power cut may still undo it.
// Running the same command again changes nothing and syncs the folder (its
// sync is the retry's first fsync), so the retry is no surprise. A 66 of the
// new file's own sync leaves nothing written, and is said so.
TEST(TarvpkiContext, AWriteWhoseFolderSyncFailedIsSaidSoAndARetrySyncsIt)
{
    const std::string written = "VAULT_E_FSYNC (66): fsync of the written file or of its folder failed: "
                                "/.system_info/Sone.9 holds what this command wrote, but the Vault's folder could "
                                "not be synced (Input/output error), so a power cut may still undo it: run the same "
                                "command again to sync it";
    const std::string unsynced = "VAULT_E_FSYNC (66): fsync of the written file or of its folder failed: the "
                                 "Vault's folder /.system_info could not be synced (Input/output error)";
    struct Case {
        const char *name;
        std::size_t command;  // of context_commands
        bool vault;           // an enrolled Vault at Sone.9, else none
        const char *fsync;    // the fsync that fails: 1 the new file's, 2 its folder's
        std::string says;
        std::string retry_says;  // on standard output
    };
    const std::vector<Case> cases = {
        {"activate, the folder's sync", 0, false, "fsync:2:EIO", written,
         "the device is activated with this enrollment already: nothing to change"},
        {"deactivate, the folder's sync", 1, true, "fsync:2:EIO", written, "activated:    no"},
        {"activate, the new file's sync", 0, false, "fsync:1:EIO",
         "VAULT_E_FSYNC (66): fsync of the written file or of its folder failed: the Vault was not written: "
         "Input/output error",
         "created a new Vault at /.system_info/Sone.9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene enrolled(c.vault);
        Device &device = enrolled.device;
        const Args command = context_commands(enrolled)[c.command];
        device.with_fault_preload();
        device.environment.push_back(std::string("TARVFAULT=") + c.fsync);
        const auto r = run(device, command);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        expect_one_line(r, "tarvpki " + command[0] + ": " + c.says);
        EXPECT_EQ(r.out.find("created"), std::string::npos) << r.out;
        const auto record = migration::current_record(device);
        const bool in_place = c.says == written;
        ASSERT_EQ(record.has_value(), in_place || c.vault);
        if (in_place) {
            const Bytes enrolled_uuid = c.command == 0 ? peer::uuid_bytes(uuid) : Bytes(16, 0);
            EXPECT_EQ(oracle::slice(*record, oracle::uuid_at, 16), enrolled_uuid) << "what the command wrote";
            // The retry syncs the folder: failing that sync fails it.
            device.environment.back() = "TARVFAULT=fsync:1:EIO";
            const auto unsynced_retry = run(device, command);
            EXPECT_EQ(unsynced_retry.status, 1) << unsynced_retry.err;
            expect_one_line(unsynced_retry, "tarvpki " + command[0] + ": " + unsynced);
        }
        device.environment.pop_back();
        const auto before = whole_folder(device);
        const auto retry = run(device, command);
        EXPECT_EQ(retry.status, 0) << retry.err;
        EXPECT_NE(retry.out.find(c.retry_says), std::string::npos) << retry.out;
        if (in_place) {
            EXPECT_EQ(whole_folder(device), before) << "the retry writes nothing";
        }
    }
}

// A Z85 key holds characters the shell acts on: unquoted, the key is cut
// short or the command line gets other words. Either says that Z85 keys
// must be quoted; a hex key of the wrong length says its length.
TEST(TarvpkiContext, AKeySplitByTheShellGetsTheHintToQuoteIt)
{
    Device device;
    Scratch scratch;
    ASSERT_EQ(run(device, {"peer", "keygen", scratch.path("peer.key")}).status, 0);
    const peer::Peer p = peer::make_peer();
    const std::string box = z85(p.box_pk), sign = z85(p.sign_pk);
    const std::string hint = "Z85 keys must be quoted ('...')";
    struct Case {
        Args args;
        int status;
        std::string says;
        bool hinted;
    };
    const std::vector<Case> cases = {
        {{"activate", uuid, box.substr(0, 17)}, 64, "wrong number of arguments: UUID PEER_BOX_PK PEER_SIGN_PK, and 2 given", true},
        {{"activate", uuid, box.substr(0, 17), box.substr(18), sign}, 64, "and 4 given", true},
        {{"activate", uuid, box.substr(0, 39), sign}, 65,
         "PEER_BOX_PK is neither 40 characters of Z85 nor 64 of hex (it has 39 characters: ", true},
        {{"activate", uuid, box, sign.substr(0, 12)}, 65, "PEER_SIGN_PK is neither 40 characters of Z85 nor 64 of hex", true},
        {{"activate", uuid, hex(p.box_pk).substr(0, 63), sign}, 65, "(it has 63 hex digits)", false},
        {{"activate", uuid, hex(p.box_pk) + "0", sign}, 65, "(it has 65 hex digits)", false},
        {{"activate", uuid, hex(p.box_pk) + "00", sign}, 65, "(it has 66 hex digits)", false},
        {{"peer", "seal", "--key", scratch.path("peer.key"), "--to", box.substr(0, 20), "-o", "-", "/dev/null"}, 65,
         "--to is neither 40 characters of Z85 nor 64 of hex (it has 20 characters: ", true},
        {{"peer", "open", "--key", scratch.path("peer.key"), "--from", hex(p.box_pk) + "ab", "-o", "-", "/dev/null"}, 65,
         "(it has 66 hex digits)", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[2]);
        const auto r = run(device, c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        expect_one_line(r, "tarvpki " + c.args[0]);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(hint) != std::string::npos, c.hinted) << r.err;
        EXPECT_TRUE(folder_names(device).empty()) << "nothing was enrolled";
    }
}

// The line keygen prints given where its key file is wanted: the command
// says what the file is before anything about its mode (a shell's
// redirection makes it 0644).
TEST(TarvpkiContext, APublicKeyLineGivenAsAKeyFileIsNamedFirst)
{
    Device device;
    Scratch scratch;
    const peer::Peer p = peer::make_peer();
    for (const Args &keygen : {Args{"peer", "keygen", scratch.path("z85.key")},
                               Args{"peer", "keygen", "--hex", scratch.path("hex.key")}}) {
        const auto made = run(device, keygen);
        ASSERT_EQ(made.status, 0) << made.err;
        const std::string pub = scratch.write("peer.pub", made.out);
        fs::permissions(pub, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
        for (const char *command : {"seal", "open"}) {
            SCOPED_TRACE(keygen.back() + ": peer " + command);
            const auto r = run(device, {"peer", command, "--key", pub, std::string(command) == "seal" ? "--to" : "--from",
                                        hex(p.box_pk), "-o", "-", "/dev/null"});
            EXPECT_EQ(r.status, 65) << r.err;
            expect_one_line(r, "tarvpki peer " + std::string(command) + ": " + pub +
                                   " holds the two public keys that tarvpki peer keygen prints (BOX_PK SIGN_PK), not "
                                   "its key file");
        }
    }
}

// The README's example, run a second time in the same folder, changes no
// file: keygen refuses, and nothing stands ready to truncate its output.
TEST(TarvpkiContext, TheReadmeExampleRunTwiceChangesNothingTheSecondTime)
{
    if (harness::emulated())
        GTEST_SKIP() << "the example's shell starts the target's tarvpki itself, which only the emulator can run";
    std::ifstream readme(TARVPKI_SOURCE_DIR "/README.md");
    std::stringstream text;
    text << readme.rdbuf();
    const std::string all = text.str();
    const std::size_t keygen = all.find("tarvpki peer keygen peer.key");
    ASSERT_NE(keygen, std::string::npos);
    const std::size_t begin = all.rfind("```sh\n", keygen) + 6, end = all.find("```", keygen);
    const std::string example = all.substr(begin, end - begin);
    Device device;
    Scratch scratch;
    const std::string bin = fs::path(tarvpki).parent_path().string();
    const Args shell = {"/bin/sh", "-c", "cd \"$1\" && PATH=\"$2:$PATH\" && " + example, "sh", scratch.path(), bin};
    const auto files = [&] {
        std::map<std::string, migration::FileSnapshot> names;
        for (const auto &entry : fs::directory_iterator(scratch.path()))
            names[entry.path().filename().string()] = migration::snapshot(entry.path().string());
        return names;
    };
    const auto first = device.run(shell);
    ASSERT_TRUE(fs::exists(scratch.path("peer.key"))) << first.out << first.err;
    ASSERT_TRUE(migration::current_record(device)) << first.err;
    const auto after_first = files();
    const auto vault = whole_folder(device);
    const auto second = device.run(shell);
    EXPECT_NE(second.err.find("keygen never overwrites a key file"), std::string::npos) << second.err;
    EXPECT_EQ(files(), after_first);
    EXPECT_EQ(whole_folder(device), vault);
}

}  // namespace
