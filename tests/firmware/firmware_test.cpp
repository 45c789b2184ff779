// SPDX-License-Identifier: ISC
// The firmware build's own tarvpki, from its DESTDIR install, run in the
// simulated device on the appliance's machine: a new device's status, its
// activation with a peer of the test's own, and a message sealed to that
// peer, which the peer opens.
#include "peer.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <string>
#include <vector>

using harness::Bytes;
using harness::Device;

namespace {

namespace fs = std::filesystem;

const std::string firmware_root = TARVPKI_FIRMWARE_ROOT;

// A device whose programs load the library from the firmware install, and
// the appliance's SDK (here the stand-in) from beside it.
struct FirmwareDevice : Device {
    FirmwareDevice()
    {
        std::string libraries;
        for (const char *dir : {"/usr/lib", "/usr/lib/powerpc-linux-gnu"})
            libraries += firmware_root + dir + ":";
        environment.push_back("LD_LIBRARY_PATH=" + libraries + TARVPKI_SDK_DIR);
    }
    harness::Result tarvpki(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {firmware_root + "/usr/bin/tarvpki"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
};

TEST(FirmwareInstall, TarvpkiActivatesAndSealsAMessageThePeerOpens)
{
    FirmwareDevice device;
    const auto status = device.tarvpki({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("\"vault\": \"absent\""), std::string::npos) << status.out;
    EXPECT_FALSE(fs::exists(device.vault_path())) << "status creates no Vault";

    const peer::Peer p = peer::make_peer();
    const std::string uuid = "3d5f0c8a-7b2e-4f19-a6c4-e0b1d2f3a4b5";
    const auto activate = device.tarvpki({"activate", uuid, harness::hex(p.box_pk), harness::hex(p.sign_pk)});
    ASSERT_EQ(activate.status, 0) << activate.err;
    const Bytes record = peer::stored_record(device);
    ASSERT_EQ(record.size(), oracle::record_size) << "the Vault opens under the device's key";
    EXPECT_EQ(peer::field(record, oracle::uuid_at, 16), harness::hex(peer::uuid_bytes(uuid)));
    EXPECT_EQ(peer::field(record, oracle::peer_box_pk_at, 32), harness::hex(p.box_pk));

    const auto activated = device.tarvpki({"status", "--json", "--hex"});
    ASSERT_EQ(activated.status, 0) << activated.err;
    EXPECT_NE(activated.out.find("\"activated\": true, \"uuid\": \"" + uuid + "\""), std::string::npos)
        << activated.out;

    const std::string message = "meter 7: 21.5 C\n";
    // The device's own temporary folder, beside its Vault folder.
    const std::string dir = fs::path(device.state()).parent_path().string();
    harness::write_file(dir + "/message", Bytes(message.begin(), message.end()));
    const auto seal = device.tarvpki({"seal", "-o", dir + "/sealed", dir + "/message"});
    ASSERT_EQ(seal.status, 0) << seal.err;
    const Bytes sealed = harness::read_file(dir + "/sealed").value_or(Bytes{});
    ASSERT_EQ(sealed.size(), crypto_box_NONCEBYTES + crypto_box_MACBYTES + message.size());
    const Bytes device_box = oracle::slice(record, oracle::box_pk_at, 32);
    Bytes opened(message.size());
    ASSERT_EQ(crypto_box_open_easy(opened.data(), sealed.data() + crypto_box_NONCEBYTES,
                                   sealed.size() - crypto_box_NONCEBYTES, sealed.data(), device_box.data(),
                                   p.box_sk.data()),
              0)
        << "the peer opens the message with its secret key and the device's public key";
    EXPECT_EQ(std::string(opened.begin(), opened.end()), message);
}

}  // namespace
