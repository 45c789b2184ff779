// SPDX-License-Identifier: ISC
// The simulated device as installed (the stage's bin/tarvpki-device), run
// without LD_LIBRARY_PATH: it gives its programs the library of its own
// install and finds a command named without a folder.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Output {
    int status = -1;
    std::string text;  // standard output and error
};

// Runs the shell command line `command` on the host.
Output host_run(const std::string &command)
{
    Output result;
    FILE *pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    std::array<char, 4096> buffer;
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        result.text.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class InstalledDevice : public testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(device_))
            GTEST_SKIP() << "this build installs no simulated device (a cross build runs the host's)";
    }
    // The installed device, with neither LD_LIBRARY_PATH nor the install's
    // bin folder in its environment, running `command` (shell words).
    Output run(const std::string &options, const std::string &command) const
    {
        return host_run("env -u LD_LIBRARY_PATH PATH=/usr/bin:/bin " + device_ + " --state " + state_.state() + " " +
                        options + " -- " + command);
    }

    const std::string device_ = std::string(TARVPKI_STAGE_DIR) + "/bin/tarvpki-device";
    const harness::Device state_;  // only its state folder is used
};

TEST_F(InstalledDevice, RunsTheInstallsProgramsWithItsLibrary)
{
    const auto status = run("", harness::installed_program("tarvpki") + " status --json");
    EXPECT_EQ(status.status, 0) << status.text;
    EXPECT_NE(status.text.find("\"vault\": \"absent\""), std::string::npos) << status.text;

    const auto path = run("--env LD_LIBRARY_PATH=/given", "sh -c 'echo \"$LD_LIBRARY_PATH\"'");
    EXPECT_EQ(path.status, 0) << path.text;
    EXPECT_EQ(path.text, "/given:" + fs::path(TARVPKI_STAGE_LIBDIR).lexically_normal().string() + "\n")
        << "the caller's folders first, then the install's";
}

TEST_F(InstalledDevice, FindsABareCommandOnPathThenBesideItself)
{
    const auto beside = run("", "tarvpki --version");
    EXPECT_EQ(beside.status, 0) << beside.text;
    EXPECT_EQ(beside.text.rfind("tarvpki ", 0), 0u) << beside.text;

    const auto on_path = run("", "true");
    EXPECT_EQ(on_path.status, 0) << on_path.text;

    const auto missing = run("", "tarvpki-no-such-program");
    EXPECT_EQ(missing.status, 127);
    EXPECT_EQ(missing.text, "tarvpki-device: tarvpki-no-such-program: not found on PATH, nor beside tarvpki-device\n");
}

}  // namespace
