// SPDX-License-Identifier: ISC
// The tools' tests read no identifier of the machine they run on and write
// only their own folders; each process still runs inside a simulated device,
// so that no mistake can reach a real /.system_info.
#include "harness.h"

#include <gtest/gtest.h>

#include <sodium.h>

int main(int argc, char **argv)
{
    if (const auto status = harness::run_inside_device(argc, argv))
        return *status;
    // The commands' guarded memory needs libsodium, which the commands
    // initialise first thing (guard_process).
    if (sodium_init() < 0)
        return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
