// SPDX-License-Identifier: ISC
// The context lifecycle on a simulated device: creating the Vault, reading it
// back, flushing only what changed, and the failures a caller can see.
#include "harness.h"
#include "peer.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::read_file;

namespace {

// Probe step that reports the Vault file as it stands at that point of the run. Each use prints
// one more "file" line, so run.line("file", n) is the n-th such step counted from 0, and the order
// of steps decides which state each one shows.
constexpr const char *vault = "file:/.system_info/Sone.9";

// Opens the device's Vault file with the oracle's own key and nonce.
Bytes open_with_oracle(const Device &device)
{
    // The checks here are EXPECT, not ASSERT, because gtest's ASSERT macros return without a value
    // and so can't be used in a function that returns Bytes. A missing or unopenable file
    // therefore yields empty Bytes, and callers must test for that before they slice the record.
    const auto file = read_file(device.vault_path());
    EXPECT_TRUE(file.has_value());
    if (!file)
        return {};
    EXPECT_EQ(file->size(), oracle::file_size);
    const auto record = oracle::open(*file, *oracle::current_key(device.id), *oracle::nonce(device.id));
    EXPECT_TRUE(record.has_value()) << "the Vault file does not open under the oracle's key and nonce";
    return record.value_or(Bytes{});
}

TEST(Context, TestsRunTheInstalledLibrary)
{
    Device device;
    const auto run = device.probe({"library"});
    ASSERT_EQ(run.status, 0) << run.err;
    // rfind with position 0 can match only at the start, so 0 means the path begins with the stage
    // folder; a library loaded from anywhere else gives npos.
    EXPECT_EQ(run.line("library")["path"].rfind(TARVPKI_STAGE_DIR, 0), 0u) << run.line("library")["path"];
}

TEST(Context, FirstUseCreatesTheVaultAtTheFirstFlush)
{
    Device device;
    const auto run = device.probe({"init", vault, "show", "flush", vault, "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("init").number("ok"), 1);
    EXPECT_EQ(run.line("init").number("error"), 0);
    EXPECT_EQ(run.line("file", 0)["exists"], "0") << "init alone must not write the Vault";
    EXPECT_EQ(run.line("flush").number("rc"), 1);
    EXPECT_EQ(run.line("flush").number("error"), 0);

    const auto &written = run.line("file", 1);
    EXPECT_EQ(written["size"], "512");
    EXPECT_EQ(written["mode"], "400");
    EXPECT_EQ(written["uid"], "0");
    EXPECT_EQ(written["gid"], "0");

    const Bytes record = open_with_oracle(device);
    // Stops the test here if the helper returned nothing, since the slices below need a full
    // record.
    ASSERT_EQ(record.size(), oracle::record_size);
    const auto &keys = run.line("show");
    EXPECT_EQ(record[0], 1) << "version";
    EXPECT_EQ(hex(oracle::slice(record, oracle::box_pk_at, 32)), keys["box_pk"]);
    EXPECT_EQ(hex(oracle::slice(record, oracle::box_sk_at, 32)), keys["box_sk"]);
    EXPECT_EQ(hex(oracle::slice(record, oracle::sign_sk_at, 64)), keys["sign_sk"]);
    EXPECT_EQ(hex(oracle::slice(record, oracle::sign_pk_at, 32)), keys["sign_pk"]);
    EXPECT_EQ(hex(oracle::slice(record, oracle::device_secret_at, 64)), keys["device_secret"]);
    EXPECT_EQ(hex(oracle::slice(record, oracle::peer_box_pk_at, 32)), keys["peer_box_pk"]);
    EXPECT_EQ(hex(oracle::slice(record, oracle::peer_sign_pk_at, 32)), keys["peer_sign_pk"]);
    // An unenrolled record holds a UUID of 16 zero bytes, which is 32 hex digits.
    EXPECT_EQ(keys["uuid"], std::string(32, '0'));
    // sign_sk is 64 bytes, printed as 128 hex digits. Skipping 64 digits leaves its last 32 bytes,
    // where libsodium's Ed25519 secret key carries the public key.
    EXPECT_EQ(keys["sign_sk"].substr(64), keys["sign_pk"]);

    // A new process reads the same keys back.
    const auto again = device.probe({"init", "show", "free"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.line("init").number("error"), 0);
    // The peer keys are compared too, although nothing was enrolled: what a fresh record holds in
    // those fields has to survive the reload like the device's own keys.
    for (const char *field : {"box_sk", "box_pk", "sign_sk", "sign_pk", "device_secret", "peer_box_pk", "peer_sign_pk"})
        EXPECT_EQ(again.line("show")[field], keys[field]) << field;
}

TEST(Context, PendingFreshRecordIsWrittenByFree)
{
    Device device;
    // No flush step, so free is the only call that can have written the file; the Vault is looked
    // at after it.
    const auto run = device.probe({"init", "show", "free", vault});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("file")["size"], "512");
    const Bytes record = open_with_oracle(device);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(hex(oracle::slice(record, oracle::box_pk_at, 32)), run.line("show")["box_pk"]);
}

TEST(Context, UnchangedVaultIsNeverRewritten)
{
    Device device;
    ASSERT_EQ(device.probe({"init", "free"}).status, 0);
    // The "file" lines are 0 before the load, 1 after two flushes and 2 after free.
    const auto run = device.probe({vault, "init", "flush", "flush", vault, "free", vault});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("flush").number("rc"), 1);
    const auto &before = run.line("file", 0);
    for (unsigned i : {1u, 2u}) {
        const auto &after = run.line("file", i);
        // Equal bytes alone would not prove that nothing was written: a new inode would betray a
        // replacement by rename, a new mtime a rewrite in place.
        for (const char *field : {"hex", "mtime", "inode", "mode", "uid", "gid"})
            EXPECT_EQ(after[field], before[field]) << field;
    }
}

// A flush writes what changed since the context loaded or last wrote the
// record, once: a second flush with nothing new writes nothing, and neither
// does free, so a context never puts back what another wrote since.
TEST(Context, AChangeIsWrittenOnceAndOnlyAChangeSinceIsWrittenAgain)
{
    Device device;
    // The "file" lines are 0 after the first write, 1 after an idle flush, 2 after the enrollment
    // is flushed and 3 after free.
    const auto run = device.probe({"init", "flush", vault, "flush", vault,
                                   peer::activate("0b8e5a3c-1f2d-4e6a-9b7c-0d1e2f3a4b5c", peer::make_peer()), "flush",
                                   vault, "free", vault});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto &written = run.line("file", 0);
    const auto &unchanged = run.line("file", 1);
    const auto &enrolled = run.line("file", 2);
    const auto &freed = run.line("file", 3);
    for (const char *field : {"hex", "mtime", "inode"})
        EXPECT_EQ(unchanged[field], written[field]) << field << ": a flush with nothing new writes nothing";
    EXPECT_NE(enrolled["hex"], written["hex"]) << "the enrollment is written";
    for (const char *field : {"hex", "mtime", "inode"})
        EXPECT_EQ(freed[field], enrolled[field]) << field << ": free has nothing left to write";
    const auto left = device.probe({"dir:/.system_info"});
    // The whole listing is compared, so any other name in the folder fails the test.
    EXPECT_EQ(left.line("dir")["names"], "Sone.9") << "no temporary file stays behind";
}

TEST(Context, TwoContextsShareAnExistingVault)
{
    Device device;
    ASSERT_EQ(device.probe({"init", "free"}).status, 0);
    // The number after @ picks one of several contexts inside a single probe process. Both load
    // the Vault the earlier run left, hence the same secret keys.
    const auto run = device.probe({"init@0", "init@1", "show@0", "show@1", "free@0", "free@1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("show", 0)["box_sk"], run.line("show", 1)["box_sk"]);
    EXPECT_EQ(run.line("show", 0)["sign_sk"], run.line("show", 1)["sign_sk"]);
    EXPECT_NE(run.line("show", 0)["box_pk_at"], run.line("show", 1)["box_pk_at"]);
}

TEST(Context, WithoutAVaultTheLastFlushWins)
{
    Device device;
    // Both contexts load before any Vault exists, so each makes keys of its own. Context 1 flushes
    // first, and its box_sk is the one expected in the file after both are freed. The results of
    // the two flushes are not checked here.
    const auto run = device.probe({"init@0", "init@1", "show@0", "show@1", "flush@1", "flush@0", "free@0", "free@1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.line("show", 0)["box_sk"], run.line("show", 1)["box_sk"]);
    // free@1 rewrote its own record after free@0: the last write wins.
    const Bytes record = open_with_oracle(device);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(hex(oracle::slice(record, oracle::box_sk_at, 32)), run.line("show", 1)["box_sk"]);
}

TEST(Context, MissingVaultFolderFailsEveryFlushWithCreate)
{
    Device device;
    device.system_info = false;
    // Loading without the folder is no error, only writing is. The second flush has to fail as
    // well: a failed write leaves the record pending, whereas a record taken as written would make
    // that flush return 1. The probe still exits with 0, so failed calls show only in its output
    // lines.
    const auto run = device.probe({"init", "flush", "flush", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("init").number("error"), 0);
    for (unsigned i : {0u, 1u}) {
        EXPECT_EQ(run.line("flush", i).number("rc"), 0);
        EXPECT_EQ(run.line("flush", i).number("error"), VAULT_E_CREATE);
    }
}

TEST(Context, ContextWithoutVaultBlock)
{
    Device device;
    // The UUID is well formed and each key is 64 hex digits, that is 32 bytes, so the missing
    // vault block is what activate has to report.
    const auto run = device.probe({"init", "vault:drop", "flush", "activate:0b8e5a3c-1f2d-4e6a-9b7c-0d1e2f3a4b5c:" +
                                       std::string(64, '1') + ":" + std::string(64, '2'),
                                   "free", vault});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("flush").number("rc"), 0);
    EXPECT_EQ(run.line("flush").number("error"), TARVPKI_E_NO_VAULT);
    EXPECT_EQ(run.line("activate").number("rc"), 0);
    EXPECT_EQ(run.line("activate").number("error"), TARVPKI_E_NO_VAULT);
    EXPECT_EQ(run.line("file")["exists"], "0") << "free without a vault block writes nothing";
}

TEST(Context, FailureToSetOwnerOrModeIsNotReported)
{
    Device device;
    device.with_fault_preload();
    // The faults are armed after init and cleared before free, so they are in force for the flush
    // alone. It must still return 1 with error 0 when chown and chmod fail with EPERM.
    const auto run = device.probe({"init", "fault:chown:0:EPERM", "fault:chmod:0:EPERM", "flush", "clear", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("flush").number("rc"), 1);
    EXPECT_EQ(run.line("flush").number("error"), 0);
}

}  // namespace

namespace {

TEST(Context, FlushResetsTheErrorOfAFailedCallEvenWithNothingToWrite)
{
    Device device;
    // Creates the Vault beforehand, so the context in the next run loads an existing record and
    // has nothing pending; otherwise its flush would write and the mtime comparison would mean
    // nothing.
    ASSERT_EQ(device.probe({"init", "free"}).status, 0);
    // The encrypt step fails on purpose to leave an error in the context, which the flush right
    // after it has to reset to 0.
    const auto run = device.probe({vault, "init", "encrypt:-", "flush", vault, "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("encrypt").number("error"), TARVPKI_E_NULL_MESSAGE);
    EXPECT_EQ(run.line("flush").number("rc"), 1);
    EXPECT_EQ(run.line("flush").number("error"), 0);
    EXPECT_EQ(run.line("file", 1)["mtime"], run.line("file", 0)["mtime"]) << "nothing was written";
}

}  // namespace
