// SPDX-License-Identifier: ISC
// What the tests of the installed tarvpki command share: running it in the
// simulated device, a scratch folder on the host, an enrolled device, Z85
// text from the oracle and the check of a one-line failure.
#pragma once

#include "migration_fixtures.h"
#include "peer.h"
#include "z85_reference.h"

#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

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

// The fault preload's entry that pauses a program right before the nth
// call of `call`.
inline std::string pause_at(const std::string &call, unsigned long nth)
{
    return call + ":" + std::to_string(nth) + ":PAUSE";
}

// Runs argv under the fault preload's `faults` (TARVFAULT's entries), one of
// which pauses it right before a call; runs `meanwhile` (what another
// process does there), and lets it go on.
inline harness::Result run_interrupted(Device &device, const Args &argv, const std::string &faults,
                                       const std::function<void()> &meanwhile)
{
    device.with_pause();
    device.environment.push_back("TARVFAULT=" + faults);
    harness::Running running = device.start(argv);
    const std::string paused = device.pause_folder() + "/paused";
    for (int waited = 0; waited < 6000 && !std::filesystem::exists(paused) && !running.ended(); ++waited)
        ::usleep(10000);
    EXPECT_TRUE(std::filesystem::exists(paused)) << "the command never reached the paused call";
    meanwhile();
    harness::write_file(device.pause_folder() + "/resume", {});
    return running.wait();
}

// Puts a Vault of a fresh identity in place, as a new file: what another
// program's first store leaves.
inline void replace_with_fresh_identity(const Device &device)
{
    const std::string fresh = device.state() + "/fresh";
    harness::write_file(fresh, migration::current_file(device.id, oracle::fresh_record()), 0400);
    std::filesystem::rename(fresh, device.vault_path());
}

// The smallest nth call of `call` whose failure with `error` makes argv
// fail with `says` on stderr: where a step of the command begins, found
// from the command itself rather than from a count of its calls. 0 when
// none does. Every earlier failure must stop the command before it changes
// anything.
inline unsigned long first_call_failing_with(Device &device, const Args &argv, const std::string &call,
                                             const std::string &error, const std::string &says)
{
    device.with_fault_preload();
    for (unsigned long nth = 1; nth <= 64; ++nth) {
        device.environment.push_back("TARVFAULT=" + call + ":" + std::to_string(nth) + ":" + error);
        const harness::Result r = device.run(argv);
        device.environment.pop_back();
        if (r.err.find(says) != std::string::npos)
            return nth;
    }
    return 0;
}

// A container the peer sealed for the enrolled device, binary form.
inline Bytes sealed_for(const Enrolled &enrolled, const std::string &message)
{
    Bytes container(24 + 16 + message.size());
    randombytes_buf(container.data(), 24);
    const Bytes device_box = oracle::slice(enrolled.record, oracle::box_pk_at, 32);
    if (crypto_box_easy(container.data() + 24, reinterpret_cast<const unsigned char *>(message.data()),
                        message.size(), container.data(), device_box.data(), enrolled.p.box_sk.data()) != 0)
        std::abort();
    return container;
}

// The one stderr line of a failure.
inline void expect_one_line(const harness::Result &r, const std::string &starts)
{
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(starts)) << r.err;
}

}  // namespace tarvpki_command
