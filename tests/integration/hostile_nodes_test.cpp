// SPDX-License-Identifier: ISC
// Nodes that are not files at the Vault path: a FIFO, a socket, a device
// node, a directory. Nothing opens them in a way that could block or act on
// them: every export and command ends in bounded time, the migration leaves
// the node where it is, and tarvpki_init sets it aside whole.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

using harness::Device;

namespace {

namespace fs = std::filesystem;

struct Node {
    const char *name;
    std::function<bool(const std::string &)> make;
};

const std::vector<Node> nodes = {
    {"a FIFO", harness::make_fifo},
    {"a socket", harness::make_socket},
    {"a device node", harness::make_device_node},
    {"a directory", [](const std::string &path) { return fs::create_directory(path); }},
};

TEST(HostileNodes, EveryCallEndsAndTheNodeStaysOrIsSetAsideWhole)
{
    for (const auto &node : nodes) {
        SCOPED_TRACE(node.name);
        Device device;
        device.timeout_seconds = 60;  // a blocking open would never end
        if (!node.make(device.vault_path())) {
            std::cout << "skipped: this machine cannot make " << node.name << "\n";
            continue;
        }
        const std::string kind = harness::node_kind(device.vault_path());
        device.capture_syslog = true;

        // The migration as an upgrade tool runs it: nothing to migrate.
        const auto migration = device.probe({"compat-is-new", "compat-open", "compat-load", "compat-close"});
        ASSERT_EQ(migration.status, 0) << migration.err;
        EXPECT_EQ(migration.line("compat-is-new").number("rc"), 0);
        EXPECT_EQ(migration.line("compat-open").number("rc"), 1);
        EXPECT_EQ(migration.line("compat-load").number("rc"), 0);
        EXPECT_EQ(migration.line("compat-close").number("rc"), 1);
        EXPECT_EQ(device.syslog(), std::vector<std::string>{"2 invalid Vault: !S_ISREG"});
        EXPECT_EQ(harness::node_kind(device.vault_path()), kind);
        device.capture_syslog = false;

        // The commands look and change nothing.
        const auto status = device.run({harness::installed_program("tarvpki"), "status"});
        EXPECT_EQ(status.status, 2) << status.out << status.err;
        const auto check = device.run({harness::installed_program("tarvpki-migrate"), "--check"});
        EXPECT_NE(check.status, 0) << check.out << check.err;
        EXPECT_NE(check.status, 128 + 9) << "timed out";
        EXPECT_EQ(harness::node_kind(device.vault_path()), kind);
        EXPECT_FALSE(fs::exists(device.set_aside_path()));

        // tarvpki_init sets it aside whole and starts a fresh Vault.
        const auto init = device.probe({"init", "free"});
        ASSERT_EQ(init.status, 0) << init.err;
        EXPECT_EQ(init.line("init").number("error"), 0);
        EXPECT_EQ(harness::node_kind(device.set_aside_path()), kind);
        const auto file = harness::read_file(device.vault_path());
        ASSERT_TRUE(file.has_value());
        EXPECT_TRUE(oracle::open(*file, *oracle::current_key(device.id), *oracle::nonce(device.id)).has_value());
    }
}

}  // namespace
