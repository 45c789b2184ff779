// SPDX-License-Identifier: ISC
// What the tests of the installed tarvpki command share: running it in the
// simulated device, a scratch folder on the host, an enrolled device, Z85
// text from the oracle and the check of a one-line failure.
#pragma once

#include "migration_fixtures.h"
#include "peer.h"
#include "z85_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

namespace tarvpki_command {

using harness::Bytes;
using harness::Device;
using Args = std::vector<std::string>;

inline const std::string tarvpki = harness::installed_program("tarvpki");
inline const std::string uuid = "3d5f0c8a-7b2e-4f19-a6c4-e0b1d2f3a4b5";

inline harness::Result run(const Device &device, const Args &args)
{
    Args argv = {tarvpki};
    argv.insert(argv.end(), args.begin(), args.end());
    return device.run(argv);
}

// Z85 text of whole groups of 4 bytes, from the tests' oracle.
inline std::string z85(const Bytes &bytes) { return z85_reference::encoded(bytes.data(), bytes.size()); }

// A host folder for key files and messages, outside the Vault folder.
struct Scratch : harness::TemporaryFolder {
    Scratch() : TemporaryFolder("command") {}
    std::string write(const std::string &name, const std::string &text) const
    {
        harness::write_file(path(name), Bytes(text.begin(), text.end()));
        return path(name);
    }
    std::string read(const std::string &name) const
    {
        const auto bytes = harness::read_file(path(name));
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
    }
};

// A device whose Vault holds a record enrolled with a peer of the test's own.
struct Enrolled {
    Device device;
    Scratch scratch;
    peer::Peer p = peer::make_peer();
    Bytes record = peer::enroll(oracle::fresh_record(), p, uuid);
    Enrolled() { peer::plant(device, record); }
};

// The one stderr line of a failure.
inline void expect_one_line(const harness::Result &r, const std::string &starts)
{
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(starts)) << r.err;
}

}  // namespace tarvpki_command
