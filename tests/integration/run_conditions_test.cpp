// SPDX-License-Identifier: ISC
// The suite runs where and how its build says: on the machine the build is
// for (a cross build's tests run emulated as that machine, not as the host),
// and under the memory checker that TARVPKI_TEST_WRAPPER names, whose
// findings fail the run. Each prints what it found, for the log of the CI
// stage that depends on it.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <bit>
#include <elf.h>
#include <iostream>
#include <string>

using harness::Device;

namespace {

// What a build for CMAKE_SYSTEM_PROCESSOR runs as: uname's machine (its
// start: armhf's depends on the CPU qemu emulates), the ELF machine, word
// size and byte order.
struct Machine {
    std::string processor;
    std::string uname_prefix;
    unsigned elf_machine;
    unsigned bits;
    bool big_endian;
};

const Machine machines[] = {
    {"x86_64", "x86_64", EM_X86_64, 64, false},
    {"aarch64", "aarch64", EM_AARCH64, 64, false},
    {"powerpc", "ppc", EM_PPC, 32, true},
    {"s390x", "s390x", EM_S390, 64, true},
    {"arm", "armv", EM_ARM, 32, false},
};

TEST(RunConditions, ProgramsRunOnTheMachineOfTheBuild)
{
    const std::string processor = TARVPKI_SYSTEM_PROCESSOR;
    const Machine *expected = nullptr;
    for (const Machine &m : machines)
        if (m.processor == processor)
            expected = &m;
    ASSERT_NE(expected, nullptr) << "no entry for the build's processor " << processor;

    // This test program, as built.
    EXPECT_EQ(sizeof(void *) * 8, expected->bits);
    EXPECT_EQ(std::endian::native == std::endian::big, expected->big_endian);
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_TRUE(std::string(names.machine).starts_with(expected->uname_prefix)) << names.machine;

    // The probe inside the device, as it runs there.
    Device device;
    const auto run = device.probe({"build"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto &probe = run.line("build");
    EXPECT_TRUE(probe["machine"].starts_with(expected->uname_prefix)) << probe["machine"];
    EXPECT_EQ(probe.number("elf_machine"), static_cast<int>(expected->elf_machine));
    EXPECT_EQ(probe.number("elf_bits"), static_cast<int>(expected->bits));
    EXPECT_EQ(probe["elf_order"], expected->big_endian ? "big" : "little");
    std::cout << "machine: the probe runs on " << probe["machine"] << " as a " << probe["elf_bits"] << "-bit "
              << probe["elf_order"] << "-endian ELF program (machine " << probe["elf_machine"]
              << "), built for " << processor << "\n";
}

TEST(RunConditions, ProgramsRunUnderTheNamedChecker)
{
    const char *wrapper = std::getenv("TARVPKI_TEST_WRAPPER");
    const bool valgrind = wrapper != nullptr && std::string(wrapper).find("valgrind") != std::string::npos;
    Device device;
    const auto run = device.probe({"build"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string seen = run.line("build")["valgrind"];
    if (valgrind) {
        EXPECT_EQ(seen, "1") << "TARVPKI_TEST_WRAPPER names valgrind, but the probe does not run under it";
        // And valgrind's findings fail the run: a read past a heap block.
        const auto tripped = device.probe({"trip:asan"});
        EXPECT_NE(tripped.status, 0);
        EXPECT_NE(tripped.err.find("Invalid read of size 1"), std::string::npos) << tripped.err;
    } else {
        EXPECT_NE(seen, "1") << "the probe runs under valgrind, which TARVPKI_TEST_WRAPPER does not name";
    }
    std::cout << "checker: " << (wrapper ? wrapper : "none") << "; the probe in the device sees valgrind="
              << seen << "\n";
}

}  // namespace
