// SPDX-License-Identifier: ISC
// The migration exports on the installed library: what each answers for the
// Vault files a device may hold, the syslog messages word for word, and a
// migration interrupted at each of its file steps.
#include "migration_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>

using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::write_file;
using migration::enrolled_record;
using migration::legacy_file;
using migration::current_file;

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;
// The probe's filler of the caller's buffer, as hex.
std::string untouched(std::size_t len)
{
    std::string text;
    for (std::size_t i = 0; i < len; ++i)
        text += "5a";
    return text;
}

// How many calls of `call` the probe commands make, on a device with the
// fault preload. Run on the device as it stands; the commands may change its
// Vault.
unsigned long calls_of(const Device &device, const std::string &call, const Lines &commands)
{
    Lines counting = {"clear"};
    counting.insert(counting.end(), commands.begin(), commands.end());
    counting.push_back("calls:" + call);
    const auto run = device.probe(counting);
    EXPECT_EQ(run.status, 0) << run.err;
    return std::stoul(run.line("calls")["calls"]);
}

struct EdgeCase {
    const char *name;
    std::function<void(const Device &, const Bytes &record)> plant;
    Lines commands;
    std::vector<int> rcs;  // one per command, in order
    Lines syslog;
    std::function<void(harness::Identity &)> change_identity = nullptr;
};

std::vector<EdgeCase> edge_cases()
{
    auto sized = [](std::size_t size) {
        return [size](const Device &d, const Bytes &record) {
            Bytes file = legacy_file(d.id, record);
            file.resize(size, 0);
            write_file(d.vault_path(), file, 0400);
        };
    };
    auto legacy = [](const Device &d, const Bytes &record) { write_file(d.vault_path(), legacy_file(d.id, record), 0400); };
    auto current = [](const Device &d, const Bytes &record) { write_file(d.vault_path(), current_file(d.id, record), 0400); };
    auto nothing = [](const Device &, const Bytes &) {};
    // A record whose box_pk is not the public key of its box_sk: what
    // tarvpki_init would set aside, so the migration must never write it.
    auto mismatched = [](Bytes record) {
        record[oracle::box_pk_at] ^= 1;
        return record;
    };
    auto node = [](bool (*make)(const std::string &)) {
        return [make](const Device &d, const Bytes &) { ASSERT_TRUE(make(d.vault_path())); };
    };
    return {
        {"no Vault file", nothing, {"compat-is-new", "compat-load", "compat-close"}, {0, 0, 1},
         {"2 unable to load the Vault (open), No such file or directory"}},
        {"a directory at the Vault path", [](const Device &d, const Bytes &) { fs::create_directory(d.vault_path()); },
         {"compat-is-new", "compat-load"}, {0, 0}, {"2 invalid Vault: !S_ISREG"}},
        {"a FIFO at the Vault path", node(harness::make_fifo), {"compat-is-new", "compat-load"}, {0, 0},
         {"2 invalid Vault: !S_ISREG"}},
        {"a socket at the Vault path", node(harness::make_socket), {"compat-is-new", "compat-load"}, {0, 0},
         {"2 invalid Vault: !S_ISREG"}},
        {"511 bytes", sized(511), {"compat-is-new", "compat-load"}, {0, 0}, {"2 invalid Vault: st_size"}},
        {"513 bytes", sized(513), {"compat-is-new", "compat-load"}, {0, 0}, {"2 invalid Vault: st_size"}},
        {"already current", current, {"compat-is-new", "compat-load"}, {1, 0}, {"3 fail to decrypt vault"}},
        {"legacy", legacy, {"compat-is-new", "compat-load"}, {0, 1}, {}},
        {"legacy record whose box key pair does not match",
         [=](const Device &d, const Bytes &record) { write_file(d.vault_path(), legacy_file(d.id, mismatched(record)), 0400); },
         {"compat-is-new", "compat-load"}, {0, 0}, {"2 invalid Vault: box key pair"}},
        {"current record whose box key pair does not match: not one tarvpki_init loads",
         [=](const Device &d, const Bytes &record) { write_file(d.vault_path(), current_file(d.id, mismatched(record)), 0400); },
         {"compat-is-new"}, {0}, {}},
        {"flushing a record whose box key pair does not match", legacy,
         {"compat-flush:" + hex(mismatched(enrolled_record()))}, {0}, {"2 unable to flush the Vault (box key pair)"}},
        {"NULL buffers", legacy, {"compat-load-null", "compat-flush-null"}, {0, 0}, {}},
        {"sealed on another device", [](const Device &d, const Bytes &record) {
             harness::Identity other = d.id;
             other.serial = "TV0042-0002-B";
             write_file(d.vault_path(), legacy_file(other, record), 0400);
         },
         {"compat-is-new", "compat-load"}, {0, 0}, {"3 fail to decrypt vault"}},
        {"no serial number: no key at all", legacy, {"compat-is-new", "compat-load", "compat-flush:" + std::string(992, '0')},
         {0, 0, 0}, {"3 fail to get legacy key", "3 fail to get legacy key", "3 fail to get key"},
         [](harness::Identity &id) { id.serial.reset(); }},
        // Only the current key reads the capability word: the legacy Vault
        // still loads, but it cannot be tested or written as a current one.
        {"no capability word: no current key", legacy,
         {"compat-is-new", "compat-load", "compat-flush:" + std::string(992, '0')}, {0, 1, 0},
         {"3 fail to get legacy key", "3 fail to get key"}, [](harness::Identity &id) { id.hwcap.reset(); }},
    };
}

TEST(CompatExports, EdgeCasesAnswerAndLogWordForWord)
{
    for (const auto &c : edge_cases()) {
        SCOPED_TRACE(c.name);
        Device device;
        device.capture_syslog = true;
        const Bytes record = enrolled_record();
        c.plant(device, record);
        if (c.change_identity)
            c.change_identity(device.id);
        const auto before = migration::snapshot(device.vault_path());

        const auto run = device.probe(c.commands);
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.lines.size(), c.rcs.size());
        for (std::size_t i = 0; i < c.rcs.size(); ++i) {
            SCOPED_TRACE(c.commands[i]);
            EXPECT_EQ(run.lines[i].number("rc"), c.rcs[i]);
            if (run.lines[i].name == "compat-load") {
                EXPECT_EQ(run.lines[i]["record"], c.rcs[i] == 1 ? hex(record) : untouched(496))
                    << "the record on success, the caller's buffer untouched otherwise";
            }
        }
        EXPECT_EQ(device.syslog(), c.syslog);
        EXPECT_EQ(migration::snapshot(device.vault_path()), before) << "none of these changes the file";
    }
}

TEST(CompatExports, WrongLengthIsRefusedBeforeAnythingIsRead)
{
    Device device;
    device.with_fault_preload();
    device.capture_syslog = true;
    const Bytes record = enrolled_record();
    write_file(device.vault_path(), legacy_file(device.id, record), 0400);
    const auto before = migration::snapshot(device.vault_path());
    const std::string data = hex(record) + "00";

    for (const std::string &command : Lines{"compat-load:495", "compat-load:497", "compat-flush:" + data + ":495",
                                            "compat-flush:" + data + ":497"}) {
        SCOPED_TRACE(command);
        const auto run = device.probe({"clear", command, "calls:open"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line(command.substr(0, command.find(':'))).number("rc"), 0);
        EXPECT_EQ(run.line("calls")["calls"], "0") << "neither an identifier file nor the Vault folder is opened";
        if (command.starts_with("compat-load")) {
            EXPECT_EQ(run.line("compat-load")["record"], untouched(std::stoul(command.substr(12))));
        }
        EXPECT_EQ(device.syslog(), Lines{});
        EXPECT_EQ(migration::snapshot(device.vault_path()), before);
    }
    // The same count for the right length shows the counters see these calls.
    EXPECT_GT(calls_of(device, "open", {"compat-load"}), 0u);
}

TEST(CompatExports, LoadThenFlushOfTheSameRecordMakesACurrentVault)
{
    Device device;
    device.capture_syslog = true;
    const Bytes record = enrolled_record();
    write_file(device.vault_path(), legacy_file(device.id, record), 0600);

    const auto read = device.probe({"compat-is-new", "compat-open", "compat-load"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.line("compat-is-new").number("rc"), 0);
    ASSERT_EQ(read.line("compat-load").number("rc"), 1);
    const std::string loaded = read.line("compat-load")["record"];
    EXPECT_EQ(loaded, hex(record));

    const auto write = device.probe({"compat-flush:" + loaded, "file:/.system_info/Sone.9", "compat-close",
                                     "compat-is-new", "file:/.system_info/Sone.9", "dir:/.system_info"});
    ASSERT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(write.line("compat-flush").number("rc"), 1);
    EXPECT_EQ(write.line("file", 0)["mode"], "400") << "the new file is created read-only for its owner";
    EXPECT_EQ(write.line("compat-close").number("rc"), 1);
    EXPECT_EQ(write.line("compat-is-new").number("rc"), 1);
    EXPECT_EQ(write.line("file", 1)["mode"], "400");
    EXPECT_EQ(write.line("file", 1)["uid"], "0");
    EXPECT_EQ(write.line("file", 1)["gid"], "0");
    EXPECT_EQ(write.line("dir")["names"], "Sone.9") << "no temporary file is left behind";
    EXPECT_EQ(migration::current_record(device), record) << "byte for byte the record that was read";
    EXPECT_EQ(device.syslog(), Lines{});
}

TEST(CompatExports, FlushWithoutAVaultCreatesOneAndClosePassesOverAMissingFile)
{
    Device device;
    device.capture_syslog = true;
    const Bytes record = enrolled_record();
    const auto closed = device.probe({"compat-close"});
    EXPECT_EQ(closed.line("compat-close").number("rc"), 1);
    EXPECT_EQ(device.syslog(), Lines{}) << "a missing file is passed over in silence";

    const auto run = device.probe({"compat-flush:" + hex(record), "file:/.system_info/Sone.9"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("compat-flush").number("rc"), 1);
    EXPECT_EQ(run.line("file")["size"], "512");
    EXPECT_EQ(run.line("file")["mode"], "400");
    EXPECT_EQ(migration::current_record(device), record);
    EXPECT_EQ(device.syslog(), Lines{});
}

struct OwnerFault {
    const char *name;
    Lines faults;
    Lines syslog;
    std::string mode_after;
};

TEST(CompatExports, CloseLogsOwnerAndModeFailuresAndStillSucceeds)
{
    const std::vector<OwnerFault> cases = {
        {"no fault", {}, {}, "400"},
        {"no right to chown", {"fault:chown:0:EPERM"}, {"3 unable to chown the Vault"}, "400"},
        {"no right to chmod", {"fault:chmod:0:EPERM"}, {"3 unable to chmod the Vault"}, "644"},
        {"neither", {"fault:chown:0:EPERM", "fault:chmod:0:EIO"},
         {"3 unable to chown the Vault", "3 unable to chmod the Vault"}, "644"},
    };
    // The owner is changed only where it is not root already: the rows that
    // fail the change need a file of another user's, which only a device
    // that maps more users than root can hold.
    std::vector<std::string> not_run;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.with_fault_preload();
        device.capture_syslog = true;
        write_file(device.vault_path(), current_file(device.id, enrolled_record()), 0644);
        constexpr uid_t nobody = 65534;
        if (chown(device.vault_path().c_str(), nobody, nobody) != 0) {
            not_run.push_back(c.name);
            continue;
        }
        Lines commands = {"clear"};
        commands.insert(commands.end(), c.faults.begin(), c.faults.end());
        commands.insert(commands.end(), {"compat-close", "calls:chmod", "clear", "file:/.system_info/Sone.9"});
        const auto run = device.probe(commands);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("compat-close").number("rc"), 1);
        EXPECT_EQ(run.line("calls")["calls"], "1") << "the mode is tried whatever the owner change gave";
        EXPECT_EQ(run.line("file")["mode"], c.mode_after);
        EXPECT_EQ(device.syslog(), c.syslog);
    }
    if (!not_run.empty())
        GTEST_SKIP() << not_run.size() << " rows need a Vault of a user other than root, and this machine cannot "
                                          "give one away (not root?)";
}

struct ReadFault {
    const char *name;
    std::string call;    // its last call in the command fails
    std::string error;
    std::string command;
    bool current;        // the planted Vault is current, else legacy
    int rc;
    Lines syslog;
};

TEST(CompatExports, FailuresAroundTheReadAreLoggedOrSilentAsEachExportDoes)
{
    const std::vector<ReadFault> cases = {
        {"load: read fails", "read", "EIO", "compat-load", false, 0, {"3 unable to read the Vault"}},
        {"is-new: read fails", "read", "EIO", "compat-is-new", true, 0, {"3 unable to read the Vault"}},
        {"load: fstat fails", "fstat", "EIO", "compat-load", false, 0, {}},
        {"is-new: fstat fails", "fstat", "EIO", "compat-is-new", true, 0, {}},
        {"is-new: open fails", "open", "EACCES", "compat-is-new", true, 0, {}},
        {"load: open fails", "open", "EACCES", "compat-load", false, 0,
         {"2 unable to load the Vault (open), Permission denied"}},
        // A failed close after a good read is logged; the result stands.
        {"load: close fails", "close", "EIO", "compat-load", false, 1,
         {"2 unable to load the Vault (close), Input/output error"}},
        {"is-new: close fails", "close", "EIO", "compat-is-new", true, 1,
         {"2 unable to load the Vault (close), Input/output error"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.with_fault_preload();
        const Bytes record = enrolled_record();
        write_file(device.vault_path(), c.current ? current_file(device.id, record) : legacy_file(device.id, record), 0400);

        // Aim at the last call of the command: the Vault file's own.
        const unsigned long last = calls_of(device, c.call, {c.command});
        ASSERT_GT(last, 0u);
        device.capture_syslog = true;
        const std::string arm = "fault:" + c.call + ":" + std::to_string(last) + ":" + c.error;
        const auto run = device.probe({arm, c.command, "clear"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line(c.command).number("rc"), c.rc);
        if (c.command == "compat-load") {
            EXPECT_EQ(run.line("compat-load")["record"], c.rc == 1 ? hex(record) : untouched(496));
        }
        EXPECT_EQ(device.syslog(), c.syslog);
    }
}

struct Interruption {
    const char *name;
    std::string call;
    unsigned from_end;  // 0: the flush's last call of it, 1: the one before
    std::string error;
    std::string message;
    bool replaced;      // the new Vault is already in place when the step fails
};

// Steps of the flush, in order: open the folder, open and lock its lock
// file, examine the Vault it replaces (open, read, close), create the new
// file, write, fsync, close, rename over the Vault, fsync the folder, close
// the lock file and the folder. Before them the derivations open, read and
// close the SDK's serial number file, so each step is found counting from
// the flush's last call of its kind.
std::vector<Interruption> interruptions()
{
    return {
        // The legacy Vault it replaces is opened under the legacy key,
        // derived last: a glitch there refuses the flush.
        {"deriving the legacy key", "open", 0, "EACCES", "2 unable to flush the Vault (conflict)", false},
        {"opening the lock file", "openat", 2, "EACCES", "2 unable to flush the Vault (open), Permission denied", false},
        {"creating the new file", "openat", 0, "EACCES", "2 unable to flush the Vault (open), Permission denied", false},
        {"writing", "write", 0, "ENOSPC", "2 unable to flush the Vault (write), No space left on device", false},
        {"writing short", "write", 0, "SHORT", "2 unable to flush the Vault (write), Input/output error", false},
        {"syncing the file", "fsync", 1, "EIO", "2 unable to flush the Vault (fsync), Input/output error", false},
        {"closing the file", "close", 2, "EIO", "2 unable to flush the Vault (close), Input/output error", false},
        {"renaming", "rename", 0, "EIO", "2 unable to flush the Vault (rename), Input/output error", false},
        {"syncing the folder", "fsync", 0, "EIO", "2 unable to flush the Vault (fsync), Input/output error", true},
    };
}

TEST(CompatMigration, InterruptedAtEachFileStepLeavesAVaultWithTheOriginalKeys)
{
    for (const auto &c : interruptions()) {
        SCOPED_TRACE(c.name);
        Device device;
        device.with_fault_preload();
        const Bytes record = enrolled_record();
        const Bytes legacy = legacy_file(device.id, record);
        const std::string flush = "compat-flush:" + hex(record);
        write_file(device.vault_path(), legacy, 0400);
        const unsigned long calls = calls_of(device, c.call, {flush});
        ASSERT_GT(calls, c.from_end);
        const unsigned long nth = calls - c.from_end;
        write_file(device.vault_path(), legacy, 0400);

        device.capture_syslog = true;
        const auto run = device.probe({"compat-is-new", "compat-open", "compat-load",
                                       "fault:" + c.call + ":" + std::to_string(nth) + ":" + c.error,
                                       flush,
                                       "clear", "compat-close", "dir:/.system_info"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("compat-load").number("rc"), 1);
        EXPECT_EQ(run.line("compat-flush").number("rc"), 0);
        EXPECT_EQ(device.syslog(), Lines{c.message});
        EXPECT_EQ(run.line("dir")["names"], "Sone.9") << "the Vault, whole, and no new file beside it";

        if (c.replaced) {
            EXPECT_EQ(migration::current_record(device), record);
            const auto opened = device.probe({"init", "show", "free"});
            ASSERT_EQ(opened.status, 0) << opened.err;
            EXPECT_EQ(opened.line("init").number("error"), 0);
            migration::expect_keys_of(opened.line("show"), record);
        } else {
            EXPECT_EQ(harness::read_file(device.vault_path()), legacy) << "the legacy Vault as it was";
            const auto opened = device.probe({"compat-load"});
            EXPECT_EQ(opened.line("compat-load")["record"], hex(record));
        }
        EXPECT_FALSE(fs::exists(device.set_aside_path()));
    }
}

}  // namespace

namespace {

// The nonce's serial number read fails alone when the SDK's second open
// fails: the sixth, after the key's SDK, count, two MAC and cpuinfo files.
// Each deriving export logs its nonce words.
TEST(CompatExports, NonceThatCannotBeDerivedIsLogged)
{
    const std::vector<std::string> calls = {"compat-is-new", "compat-load", "compat-flush:" + std::string(992, '0')};
    for (const auto &call : calls) {
        SCOPED_TRACE(call);
        Device device;
        device.with_fault_preload();
        device.capture_syslog = true;
        write_file(device.vault_path(), legacy_file(device.id, enrolled_record()), 0400);
        const auto before = harness::read_file(device.vault_path());
        const auto run = device.probe({"fault:open:6:EIO", call, "clear"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line(call.substr(0, call.find(':'))).number("rc"), 0);
        EXPECT_EQ(device.syslog(), Lines{"3 fail to get nonce"});
        EXPECT_EQ(harness::read_file(device.vault_path()), before);
    }
}

}  // namespace
