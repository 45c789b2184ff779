// SPDX-License-Identifier: ISC
// tarvpki-migrate as installed, run inside the simulated device: it is a new
// process that initialises nothing before the migration exports run.
#include "migration_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::write_file;
using migration::current_file;
using migration::enrolled_record;
using migration::folder_names;
using migration::legacy_file;

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// The tool is taken from the staged install tree whose root the build passes in as
// TARVPKI_STAGE_DIR, so that tree must be filled before these tests run.
const std::string tool = std::string(TARVPKI_STAGE_DIR) + "/sbin/tarvpki-migrate";

// Runs the tool as a fresh process inside the given device. Without options it performs the real
// migration, and repeated calls on one device act on the same Vault folder, which the rerun checks
// rely on.
harness::Result migrate(const Device &device, const Lines &options = {})
{
    Lines argv = {tool};
    argv.insert(argv.end(), options.begin(), options.end());
    return device.run(argv);
}

TEST(MigrateTool, LegacyVaultMigratesWithItsKeysAndEnrollment)
{
    Device device;
    device.capture_syslog = true;
    const Bytes record = enrolled_record();
    // Planted with mode 0600, so the mode 400 that the probe reports further down cannot be left
    // over from this line.
    write_file(device.vault_path(), legacy_file(device.id, record), 0600);

    const auto run = migrate(device);
    // Nothing initialised libsodium before the exports ran: a crash would
    // show as a signal here.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "the Vault was migrated to the current key derivation\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(device.syslog(), Lines{});
    // Walks the record from the first key up to the UUID in 16-byte steps. A 32-byte key printed
    // whole in this hex form holds at least one complete step wherever it starts, so a match on a
    // single slice is enough to catch it.
    for (std::size_t at = oracle::box_pk_at; at < oracle::uuid_at; at += 16)
        EXPECT_EQ((run.out + run.err).find(hex(oracle::slice(record, at, 16))), std::string::npos) << "no key material";
    // The record is opened with the current key, and an absent or unopenable file yields nullopt,
    // which equals no record. This one comparison therefore proves both the new derivation and the
    // unchanged content.
    EXPECT_EQ(migration::current_record(device), record) << "the whole record, byte for byte";

    const auto opened = device.probe({"init", "show", "activated", "free", "file:/.system_info/Sone.9"});
    ASSERT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.line("init").number("error"), 0);
    migration::expect_keys_of(opened.line("show"), record);
    EXPECT_EQ(opened.line("activated").number("rc"), 1) << "the enrollment came along";
    EXPECT_EQ(opened.line("file")["mode"], "400");
    EXPECT_EQ(opened.line("file")["uid"], "0");
    // The list must match exactly, so a backup or a temporary file left by the migration would
    // show up as a second name. The lock file is filtered out by folder_names.
    EXPECT_EQ(folder_names(device), Lines{"Sone.9"}) << "nothing set aside, nothing left beside it";

    // Once more: the Vault is current and stays exactly as it is.
    const auto before = migration::snapshot(device.vault_path());
    const auto again = migrate(device);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "the Vault is under the current key derivation: nothing to migrate\n");
    // The snapshot holds inode and modification time besides the bytes, so replacing the Vault
    // with an identical copy would fail here too.
    EXPECT_EQ(migration::snapshot(device.vault_path()), before);
    EXPECT_EQ(device.syslog(), Lines{});
}

TEST(MigrateTool, NoVaultMeansNothingToDoAndNothingLogged)
{
    Device device;
    device.capture_syslog = true;
    const auto run = migrate(device);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "no Vault file at /.system_info/Sone.9: nothing to migrate\n");
    EXPECT_EQ(device.syslog(), Lines{}) << "the exports were not called";
    EXPECT_TRUE(folder_names(device).empty());
}

// What the tool prints must reach standard output: with /dev/full there, each
// run that would succeed fails, in one line that says why.
TEST(MigrateTool, AFailedWriteToStandardOutputFailsTheTool)
{
    if (harness::emulated())
        GTEST_SKIP() << "host programs in front of an emulated command load its preloads";
    // The flag says whether a legacy Vault is planted. The run without options appears twice
    // because it has two successful messages to lose: nothing to migrate, and migrated. The
    // --check run has no Vault and would otherwise exit 0, so its status 1 comes from the failed
    // write and not from a legacy Vault.
    const std::vector<std::pair<Lines, bool>> runs = {
        {{}, false}, {{}, true}, {{"--check"}, false}, {{"--help"}, false}, {{"--version"}, false}};
    for (const auto &[options, with_legacy_vault] : runs) {
        SCOPED_TRACE(::testing::PrintToString(options) + (with_legacy_vault ? " on a legacy Vault" : ""));
        Device device;
        if (with_legacy_vault)
            write_file(device.vault_path(), legacy_file(device.id, enrolled_record()), 0400);
        Lines argv = {tool};
        argv.insert(argv.end(), options.begin(), options.end());
        // The word after the script becomes $0, which leaves the tool and its options as "$@".
        // Because of exec the status is the tool's own, and only standard output is redirected, so
        // the error line can still be captured.
        const auto run = device.run_behind({"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"}, argv);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.err, "tarvpki-migrate: cannot write standard output: No space left on device\n");
    }
}

// One state of the Vault and the exit status --check gives for it: 0 when there is nothing to
// migrate, 1 for a legacy Vault, 2 for a file it can open under neither derivation or of the wrong
// size.
struct Checked {
    const char *name;
    std::function<void(const Device &, const Bytes &record)> plant;
    int status;
};

TEST(MigrateTool, CheckTellsTheVaultsStateAndChangesNothing)
{
    const std::vector<Checked> cases = {
        {"no Vault", [](const Device &, const Bytes &) {}, 0},
        {"current", [](const Device &d, const Bytes &r) { write_file(d.vault_path(), current_file(d.id, r), 0600); }, 0},
        {"legacy", [](const Device &d, const Bytes &r) { write_file(d.vault_path(), legacy_file(d.id, r), 0600); }, 1},
        {"sealed on another device", [](const Device &d, const Bytes &r) {
             // Only this copy of the identity changes. The file is sealed with the key and nonce
             // derived from it, while the device keeps its own MAC and so cannot open the file.
             harness::Identity other = d.id;
             other.macs[0] = "02a0c91000ff\n";
             write_file(d.vault_path(), legacy_file(other, r), 0600);
         }, 2},
        {"511 bytes", [](const Device &d, const Bytes &r) {
             // A sealed file is 512 bytes, and dropping the last one gives 511. It is otherwise a
             // legacy Vault of this very device, so status 2 instead of 1 comes from the missing
             // byte alone.
             Bytes file = legacy_file(d.id, r);
             file.pop_back();
             write_file(d.vault_path(), file, 0600);
         }, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        c.plant(device, enrolled_record());
        // With no Vault planted this is the empty snapshot, and the comparison after the run then
        // demands that --check has not created one.
        const auto before = migration::snapshot(device.vault_path());
        const auto names = folder_names(device);
        const auto run = migrate(device, {"--check"});
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_EQ(migration::snapshot(device.vault_path()), before);
        EXPECT_EQ(folder_names(device), names);
        // The mode is compared separately because a chmod alters neither inode, modification time
        // nor bytes, so the snapshot would miss it. Every planted file starts at 0600, and without
        // a file there is no mode to read.
        if (before.exists) {
            EXPECT_EQ(fs::status(device.vault_path()).permissions(), fs::perms::owner_read | fs::perms::owner_write)
                << "not even the mode";
        }
    }
}

// One way for a migration to fail and the traces it must leave. The device is passed as mutable,
// unlike in Checked, because a case may also plant faults in it.
struct Failure {
    const char *name;
    std::function<void(Device &, const Bytes &record)> prepare;
    // The complete expected log in order, so an extra line fails the case as well as a missing
    // one.
    Lines syslog;
    bool legacy_kept;  // the Vault's content is the legacy file as it was
    bool exported;     // the migration exports ran, vault_close among them
};

// A Vault the look finds to open under neither derivation is refused before
// any export runs: nothing is logged, not even its mode changes.
TEST(MigrateTool, FailedMigrationExitsOneWithAReasonAndStillClosesTheVault)
{
    const std::vector<Failure> cases = {
        {"the Vault opens under neither derivation",
         [](Device &d, const Bytes &r) {
             harness::Identity other = d.id;
             // The file uses the current derivation, but with another serial, so this device's
             // current key does not open it and neither does its legacy key.
             other.serial = "TV0042-0002-B";
             write_file(d.vault_path(), current_file(other, r), 0600);
         },
         {}, false, false},
        {"the new Vault cannot be put in place",
         [](Device &d, const Bytes &r) {
             write_file(d.vault_path(), legacy_file(d.id, r), 0600);
             // The failure strikes at the step that would replace the legacy file, so the old
             // content is still at the Vault's path afterwards.
             d.with_faults_from_start("rename:0:EIO");
         },
         {"2 unable to flush the Vault (rename), Input/output error"}, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Device device;
        device.capture_syslog = true;
        const Bytes record = enrolled_record();
        c.prepare(device, record);
        const auto planted = harness::read_file(device.vault_path());

        const auto run = migrate(device);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("tarvpki-migrate: ")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
        EXPECT_EQ(device.syslog(), c.syslog);
        EXPECT_EQ(harness::read_file(device.vault_path()), planted) << "the content is left as it was";
        // Both cases plant the file with 0600. Mode 0400 afterwards is the mark of vault_close,
        // while an unchanged 0600 shows that the tool stopped before the exports.
        EXPECT_EQ(fs::status(device.vault_path()).permissions(),
                  c.exported ? fs::perms::owner_read : fs::perms::owner_read | fs::perms::owner_write)
            << (c.exported ? "vault_close ran after the failure" : "nothing was changed");
        // After a failed rename the new file must be gone as well, or its name would be listed
        // beside the Vault.
        EXPECT_EQ(folder_names(device), Lines{"Sone.9"});
        // Only a Vault sealed for this device can succeed on a second run. Preloads and
        // environment are both emptied first, so that the planted fault no longer applies.
        if (c.legacy_kept) {
            // The untouched legacy Vault still migrates once nothing fails.
            device.preloads.clear();
            device.environment.clear();
            EXPECT_EQ(migrate(device).status, 0);
            EXPECT_EQ(migration::current_record(device), record);
        }
    }
}

// The new Vault is renamed into place and only the folder's sync after the
// rename fails: the Vault is current, and the tools say so with the sync's
// error, not that another process replaced the file. (The flush's first
// fsync is its new file's, the second the folder's.)
TEST(MigrateTool, AFolderSyncThatFailsAfterTheRenameIsSaidAsSuch)
{
    // The standalone tool and the migrate command of tarvpki must give the same status and the
    // same message. The last argument differs between the two, so it serves as the trace label.
    const std::vector<Lines> tools = {{tool}, {harness::installed_program("tarvpki"), "migrate"}};
    for (const Lines &argv : tools) {
        SCOPED_TRACE(argv.back());
        Device device;
        const Bytes record = enrolled_record();
        write_file(device.vault_path(), legacy_file(device.id, record), 0600);
        device.with_faults_from_start("fsync:2:EIO");
        const auto run = device.run(argv);
        // The status is 0 despite the failed sync, because the rename has already put the migrated
        // record in place. The warning goes to standard output, as the next check shows.
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "the Vault was migrated and is in place, but the folder's sync failed (Input/output "
                           "error): a power cut may still bring back the legacy Vault, which a new run migrates "
                           "again\n");
        EXPECT_EQ(run.err.find("another process"), std::string::npos) << run.err;
        EXPECT_EQ(migration::current_record(device), record) << "the migrated record is at Sone.9";
        EXPECT_EQ(folder_names(device), Lines{"Sone.9"});
    }
}

// The help is the synopsis and a line per option; what the tool does and
// when to run it is tarvpki-migrate(8)'s.
TEST(MigrateTool, HelpIsItsSynopsisAndOptions)
{
    Device device;
    const auto help = migrate(device, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: tarvpki-migrate [--check | --help | --version]\n")) << help.out;
    for (const char *option : {"\n  --check ", "\n  --help ", "\n  --version "})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_TRUE(help.out.ends_with("\nSee tarvpki-migrate(8).\n")) << help.out;

    // Each row is refused for a different reason: --check=yes is recognised as --check with an
    // unwanted value, not as an unknown option, and --check with --help is refused although each
    // is valid alone.
    const std::vector<std::pair<Lines, std::string>> wrong = {
        {{"--frobnicate"}, "tarvpki-migrate: unknown option --frobnicate (see --help)\n"},
        {{"-x"}, "tarvpki-migrate: unknown option -x (see --help)\n"},
        {{"--check=yes"}, "tarvpki-migrate: --check takes no value (see --help)\n"},
        {{"--check", "--help"}, "tarvpki-migrate: one option at most (see --help)\n"},
        {{"check"}, "tarvpki-migrate: takes no arguments, not check (see --help)\n"},
    };
    for (const auto &[options, err] : wrong) {
        SCOPED_TRACE(options[0]);
        const auto r = migrate(device, options);
        // Status 64 is distinct from the 0, 1 and 2 of --check, so a caller can tell a wrong
        // command line from a Vault's state.
        EXPECT_EQ(r.status, 64);
        EXPECT_EQ(r.err, err);
        // All rows share one device that never had a Vault, so a file created by any of the runs
        // would be seen here.
        EXPECT_TRUE(folder_names(device).empty());
    }
}

}  // namespace
