// SPDX-License-Identifier: ISC
// Unit tests call internal operations that read the device's identifiers and
// write its Vault folder, so each test process runs inside a simulated device
// with the harness's default identity, under the fault preload.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *inside_marker = "TARVPKI_UNIT_INSIDE";

int run_inside_device(int argc, char **argv)
{
    harness::Device device;
    device.with_fault_preload();
    device.environment.push_back(std::string(inside_marker) + "=1");
    std::vector<std::string> self = {"/proc/self/exe"};
    char exe[4096] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) > 0)
        self[0] = exe;
    self.insert(self.end(), argv + 1, argv + argc);
    const auto args = device.command(self);
    std::vector<char *> c_args;
    for (const auto &a : args)
        c_args.push_back(const_cast<char *>(a.c_str()));
    c_args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(c_args[0], c_args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (!listing && std::getenv(inside_marker) == nullptr)
        return run_inside_device(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
