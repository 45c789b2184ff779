// SPDX-License-Identifier: ISC
// Several processes of one device on one Vault. Those that change the
// enrollment and flush it over and over: contexts hold no lock between
// calls, so the last flush wins; but every load sees a whole Vault, so none
// sets it aside, and what stays is one record exactly as one flush wrote it.
// Those that find an untrusted Vault: the load and each replacement lock the
// Vault folder, so whatever the interleaving, the rejected file ends whole
// at Sone.8 and no process moves another's fresh Vault over it.
#include "migration_fixtures.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>

using harness::Bytes;
using harness::Device;
using harness::hex;

namespace {

namespace fs = std::filesystem;

constexpr unsigned workers = 4;
constexpr unsigned seconds = 3;

// A load or flush that waits out the lock's bound while another process
// holds it fails, as documented; on a loaded machine that happens, and it
// is counted apart. Any other failure is one, and each worker goes on until
// it has flushed, so what is asserted holds whatever the load.
TEST(Concurrency, ProcessesFlushingOneVaultLeaveOneWholeRecordOfTheirs)
{
    Device device;
    const Bytes before = oracle::fresh_record();
    peer::plant(device, before);

    const auto run = device.probe({"soak:" + std::to_string(workers) + ":" + std::to_string(seconds)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("soak").number("failed"), 0) << run.out;
    unsigned long flushes = 0, lock_waits = 0;
    for (unsigned worker = 0; worker < workers; ++worker) {
        const auto &line = run.line("soak-worker", worker);
        EXPECT_EQ(line.number("failures"), 0) << run.out;
        EXPECT_EQ(line.number("conflicts"), 0) << "every process holds the one identity: " << run.out;
        EXPECT_GT(line.number("flushes"), 0) << run.out;
        flushes += std::stoul(line["flushes"]);
        lock_waits += std::stoul(line["lock_waits"]);
    }
    std::cout << "concurrency: " << flushes << " flushes by " << workers << " processes; " << lock_waits
              << " loads or flushes waited out another's lock\n";

    const Bytes record = peer::stored_record(device);
    ASSERT_EQ(record.size(), oracle::record_size) << "the Vault does not open";
    // The device's own keys and everything else but the enrollment are those
    // of the Vault from before: no load ever saw a file it had to replace.
    Bytes unenrolled = record;
    std::copy(before.begin() + oracle::uuid_at, before.begin() + oracle::peer_sign_pk_at + 32,
              unenrolled.begin() + oracle::uuid_at);
    EXPECT_EQ(hex(unenrolled), hex(before));
    EXPECT_FALSE(fs::exists(device.set_aside_path()));

    // The enrollment is one worker's round: its UUID, with the peer keys that
    // round wrote beside it (the UUID twice, then the same inverted).
    const std::string uuid = peer::field(record, oracle::uuid_at, 16);
    EXPECT_TRUE(std::regex_match(uuid, std::regex("0000000[1-4]000040008000[0-9a-f]{12}"))) << uuid;
    std::string inverted;
    for (const unsigned char b : harness::unhex(uuid + uuid))
        inverted += hex(Bytes{static_cast<unsigned char>(b ^ 0xff)});
    EXPECT_EQ(peer::field(record, oracle::peer_box_pk_at, 32), uuid + uuid);
    EXPECT_EQ(peer::field(record, oracle::peer_sign_pk_at, 32), inverted);

    for (const auto &entry : fs::directory_iterator(device.state()))
        EXPECT_EQ(entry.path().filename().string().rfind(".Sone.9.tmp-", 0), std::string::npos)
            << "temporary file left: " << entry.path();
}

// Plants a Vault sealed under the legacy key, which tarvpki_init does not
// trust, and returns its bytes.
Bytes plant_untrusted(const Device &device)
{
    const Bytes legacy = migration::legacy_file(device.id, oracle::fresh_record());
    harness::write_file(device.vault_path(), legacy, 0400);
    return legacy;
}

void expect_no_temporary_file(const Device &device)
{
    for (const auto &entry : fs::directory_iterator(device.state()))
        EXPECT_EQ(entry.path().filename().string().rfind(".Sone.9.tmp-", 0), std::string::npos)
            << "temporary file left: " << entry.path();
}

TEST(Concurrency, ProcessesThatFindAnUntrustedVaultKeepItWholeAtSetAside)
{
    Device device;
    const Bytes legacy = plant_untrusted(device);

    const auto run = device.probe({"soak:" + std::to_string(workers) + ":" + std::to_string(seconds)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("soak").number("failed"), 0) << run.out;
    // Processes that started before the first fresh Vault was written each
    // made a fresh identity of their own; only the first to flush keeps it,
    // the others' flushes are refused (68) rather than replace it.
    unsigned long conflicts = 0;
    for (unsigned worker = 0; worker < workers; ++worker)
        conflicts += std::stoul(run.line("soak-worker", worker)["conflicts"]);
    EXPECT_LT(conflicts, workers) << run.out;
    EXPECT_EQ(harness::read_file(device.set_aside_path()), legacy) << "the rejected Vault, whole";
    EXPECT_EQ(peer::stored_record(device).size(), oracle::record_size) << "the Vault does not open";
    expect_no_temporary_file(device);
}

TEST(Concurrency, SecondProcessNeverMovesAFreshVaultOverTheRejectedOne)
{
    Device device;
    const Bytes legacy = plant_untrusted(device);
    device.with_pause();

    // A rejects the file and stands right before its set-aside rename.
    harness::Paused first(device, {"fault:rename:1:PAUSE", "init", "show", "free"});
    ASSERT_TRUE(first.paused()) << "the first process never reached the set-aside";

    // B, which arms no pause, loads, flushes and frees meanwhile. It has to
    // wait for A's lock; it is given a second to finish, then A goes on. On
    // a machine loaded enough, B's wait can run past the library's bound
    // before A goes on: that is the documented outcome (63, EWOULDBLOCK), no
    // fault, and what is asserted after it holds either way.
    harness::Running second = device.start_probe({"init", "show", "flush", "free"});
    for (int waited = 0; waited < 100 && !second.ended(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto a_run = first.resume();
    const auto b_run = second.wait();
    ASSERT_EQ(a_run.status, 0) << a_run.err;
    ASSERT_EQ(b_run.status, 0) << b_run.err;
    EXPECT_EQ(a_run.line("init").number("error"), 0);
    const auto &b_init = b_run.line("init");
    EXPECT_TRUE(b_init.number("error") == 0 || (b_init.number("error") == VAULT_E_OPEN && b_init["errno"] == "EAGAIN"))
        << "B's load: " << b_init.number("error");

    EXPECT_EQ(harness::read_file(device.set_aside_path()), legacy) << "the rejected Vault, whole";
    EXPECT_EQ(peer::stored_record(device).size(), oracle::record_size) << "a fresh Vault at Sone.9";
    expect_no_temporary_file(device);
}

TEST(Concurrency, ProcessStoppedWithTheLockMakesOthersFailNotHang)
{
    Device device;
    const Bytes legacy = plant_untrusted(device);
    device.with_pause();
    harness::Paused first(device, {"fault:rename:1:PAUSE", "init", "free"});
    ASSERT_TRUE(first.paused()) << "the first process never reached the set-aside";

    // Past the wait the load fails and the flush of a changed record too;
    // neither touches the Vault.
    const auto second = device.probe({"init", "activate:" + std::string(8, '1') + "-2222-4333-8444-" + std::string(12, '5') +
                                           ":" + std::string(64, 'a') + ":" + std::string(64, 'b'),
                                       "free"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.line("init").number("error"), VAULT_E_OPEN);
    EXPECT_EQ(second.line("activate").number("error"), VAULT_E_OPEN);
    EXPECT_EQ(harness::read_file(device.vault_path()), legacy);
    EXPECT_FALSE(fs::exists(device.set_aside_path()));

    const auto a_run = first.resume();
    ASSERT_EQ(a_run.status, 0) << a_run.err;
    EXPECT_EQ(a_run.line("init").number("error"), 0);
    EXPECT_EQ(harness::read_file(device.set_aside_path()), legacy) << "the rejected Vault, whole";
}

TEST(Concurrency, StoreStoppedWithTheLockMakesALoadFailNotHang)
{
    Device device;
    const Bytes record = oracle::fresh_record();
    peer::plant(device, record);
    device.with_pause();
    const auto peer_a = peer::make_peer(), peer_b = peer::make_peer();
    const std::string uuid_a = "1a1a1a1a-1a1a-4a1a-8a1a-1a1a1a1a1a1a", uuid_b = "2b2b2b2b-2b2b-4b2b-8b2b-2b2b2b2b2b2b";
    harness::Paused first(device, {"init", peer::activate(uuid_a, peer_a), "fault:rename:1:PAUSE", "flush", "free"});
    ASSERT_TRUE(first.paused()) << "the first process never reached its rename";

    const auto second = device.probe({"init", peer::activate(uuid_b, peer_b), "flush", "free"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.line("init").number("error"), VAULT_E_OPEN) << "the load waits for the store's lock too";
    EXPECT_EQ(second.line("flush").number("rc"), 1) << "a context that did not load writes nothing";

    const auto a_run = first.resume();
    ASSERT_EQ(a_run.status, 0) << a_run.err;
    EXPECT_EQ(a_run.line("flush").number("rc"), 1);
    EXPECT_EQ(hex(peer::stored_record(device)), hex(peer::enroll(record, peer_a, uuid_a))) << "the first store's record";
    expect_no_temporary_file(device);
}

}  // namespace
