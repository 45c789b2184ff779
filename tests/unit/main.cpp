// SPDX-License-Identifier: ISC
// Unit tests call internal operations that read the device's identifiers and
// write its Vault folder, so each test process runs inside a simulated device
// with the harness's default identity, under the fault preload.
#include "harness.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    if (const auto status =
            harness::rerun_inside_device(argc, argv, "TARVPKI_UNIT_INSIDE", {harness::Device::fault_preload()}))
        return *status;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
