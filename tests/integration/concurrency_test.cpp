// Several processes of one device change the enrollment and flush the same
// Vault over and over for a few seconds. Nothing locks the file, so the last
// flush wins; but every load sees a whole Vault, so none sets it aside, and
// what stays is one record exactly as one flush wrote it.
#include "peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

using harness::Bytes;
using harness::Device;
using harness::hex;

namespace {

namespace fs = std::filesystem;

constexpr unsigned workers = 4;
constexpr unsigned seconds = 3;

TEST(Concurrency, ProcessesFlushingOneVaultLeaveOneWholeRecordOfTheirs)
{
    Device device;
    const Bytes before = oracle::fresh_record();
    peer::plant(device, before);

    const auto run = device.probe({"soak:" + std::to_string(workers) + ":" + std::to_string(seconds)});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.line("soak").number("failed"), 0) << run.out;
    unsigned long flushes = 0;
    for (unsigned worker = 0; worker < workers; ++worker) {
        const auto &line = run.line("soak-worker", worker);
        EXPECT_EQ(line.number("failures"), 0) << run.out;
        EXPECT_GT(line.number("flushes"), 0) << run.out;
        flushes += std::stoul(line["flushes"]);
    }
    std::cout << "concurrency: " << flushes << " flushes by " << workers << " processes\n";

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
        EXPECT_EQ(entry.path().filename().string().rfind("Sone.9.", 0), std::string::npos)
            << "temporary file left: " << entry.path();
}

}  // namespace
