// SPDX-License-Identifier: ISC
// Storing the Vault: whatever step of the replacement fails, Sone.9 holds a
// whole Vault afterwards, the old one before the rename and the new one after.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::read_file;

namespace {

namespace fs = std::filesystem;

struct StoreFailure {
    const char *name;
    std::string fault;  // probe command injecting the failure into the flush
    int code;
    bool new_file_in_place;
};

// During a flush the library opens the folder (1st open); inside it, the
// lock file (1st openat), the Vault file it replaces (2nd openat, read and
// closed: the 1st read and close) and the new file (3rd openat, the 2nd
// close); it syncs the new file (1st fsync), then the folder.
const std::vector<StoreFailure> store_failures = {
    {"opening the folder", "fault:open:1:EIO", VAULT_E_CREATE, false},
    {"opening the lock file", "fault:openat:1:EACCES", VAULT_E_CREATE, false},
    {"reading the Vault it replaces", "fault:read:1:EIO", VAULT_E_CONFLICT, false},
    {"creating the new file", "fault:openat:3:ENOSPC", VAULT_E_CREATE, false},
    {"writing it", "fault:write:1:ENOSPC", VAULT_E_WRITE, false},
    {"writing it on a full quota", "fault:write:1:EDQUOT", VAULT_E_WRITE, false},
    {"writing it short", "fault:write:1:SHORT", VAULT_E_WRITE, false},
    {"syncing it", "fault:fsync:1:EIO", VAULT_E_FSYNC, false},
    {"closing it", "fault:close:2:EIO", VAULT_E_CLOSE, false},
    {"renaming it into place", "fault:rename:1:EIO", VAULT_E_CREATE, false},
    {"syncing the folder", "fault:fsync:2:EIO", VAULT_E_FSYNC, true},
};

TEST(VaultStore, EveryFailingStepLeavesAWholeVault)
{
    const std::string uuid = "0b8e5a3c-1f2d-4e6a-9b7c-0d1e2f3a4b5c";
    for (const auto &c : store_failures) {
        SCOPED_TRACE(c.name);
        Device device;
        const auto first = device.probe({"init", "show", "free"});
        ASSERT_EQ(first.status, 0) << first.err;
        const auto old_file = read_file(device.vault_path());
        ASSERT_TRUE(old_file.has_value());

        // An enrollment is the change; the injected failure hits its flush.
        device.with_fault_preload();
        const auto run = device.probe({"init", "activate:" + uuid + ":" + std::string(64, 'c') + ":" + std::string(64, 'd'),
                                       c.fault, "flush", "clear", "dir:/.system_info", "vault:drop", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("flush").number("rc"), 0);
        EXPECT_EQ(run.line("flush").number("error"), c.code);
        EXPECT_EQ(run.line("dir")["names"], "Sone.9") << "the new file is removed or in place";

        const auto file = read_file(device.vault_path());
        ASSERT_TRUE(file.has_value());
        const auto record = oracle::open(*file, *oracle::current_key(device.id), *oracle::nonce(device.id));
        ASSERT_TRUE(record.has_value()) << "Sone.9 must always be a whole Vault";
        EXPECT_EQ(hex(oracle::slice(*record, oracle::box_sk_at, 32)), first.line("show")["box_sk"]);
        const std::string stored_uuid = hex(oracle::slice(*record, oracle::uuid_at, 16));
        if (c.new_file_in_place)
            EXPECT_EQ(stored_uuid, "0b8e5a3c1f2d4e6a9b7c0d1e2f3a4b5c");
        else
            EXPECT_EQ(*file, *old_file);
    }
}

TEST(VaultStore, FailedFlushIsRetriedByTheNextOne)
{
    Device device;
    device.with_fault_preload();
    const auto run = device.probe({"init", "show", "fault:write:1:ENOSPC", "flush", "flush", "clear", "free"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("flush", 0).number("error"), VAULT_E_WRITE);
    EXPECT_EQ(run.line("flush", 1).number("rc"), 1) << "the change is still pending and written now";
    EXPECT_EQ(run.line("flush", 1).number("error"), 0);
    const auto record = oracle::open(*read_file(device.vault_path()), *oracle::current_key(device.id), *oracle::nonce(device.id));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(hex(oracle::slice(*record, oracle::box_sk_at, 32)), run.line("show")["box_sk"]);
}

// The new file is root's with mode 0400 before it takes the Vault path, even
// for a caller whose files would be another group's and whose umask lets no
// bit through: seen from the host while the store stands right before its
// rename.
TEST(VaultStore, NewFileIsRootsWithItsModeBeforeItTakesTheVaultPath)
{
    Device device;
    device.with_pause();
    const std::string uuid = "0b8e5a3c-1f2d-4e6a-9b7c-0d1e2f3a4b5c";
    harness::Paused store(device, {"egid:4242", "umask:777", "init", "activate:" + uuid + ":" + std::string(64, 'c') + ":" +
                                       std::string(64, 'd'),
                                   "fault:rename:1:PAUSE", "flush", "free"});
    ASSERT_TRUE(store.paused()) << "the store never reached its rename";
    struct Seen {
        std::string name;
        struct stat st;
    };
    std::vector<Seen> files;
    for (const auto &entry : fs::directory_iterator(device.state())) {
        if (entry.path().filename() == ".Sone.9.lock")
            continue;
        Seen seen{entry.path().filename().string(), {}};
        ::stat(entry.path().c_str(), &seen.st);
        files.push_back(seen);
    }
    const auto run = store.resume();
    ASSERT_EQ(run.status, 0) << run.err;
    if (run.line("egid").number("rc") != 0)
        GTEST_SKIP() << "this device cannot change the probe's group";

    ASSERT_EQ(files.size(), 1u) << "only the new file, before the rename";
    EXPECT_EQ(files[0].name.rfind(".Sone.9.tmp-", 0), 0u) << files[0].name;
    EXPECT_EQ(files[0].st.st_uid, 0u);
    EXPECT_EQ(files[0].st.st_gid, 0u) << "the caller's group would show at Sone.9";
    EXPECT_EQ(files[0].st.st_mode & 07777, 0400u);
    EXPECT_EQ(run.line("flush").number("rc"), 1);
}

}  // namespace
