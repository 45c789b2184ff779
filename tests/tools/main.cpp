// SPDX-License-Identifier: ISC
// The tools' tests run inside a simulated device, as root there, under the
// fault preload.
#include "harness.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (const auto status =
            harness::rerun_inside_device(argc, argv, "TARVPKI_TOOLS_INSIDE", {harness::Device::fault_preload()}))
        return *status;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
