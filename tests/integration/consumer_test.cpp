// SPDX-License-Identifier: ISC
// A C program built against the installed header and library with pkg-config,
// as a firmware engineer would build one.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using harness::Device;
using harness::Bytes;
using harness::read_file;

// The installed trees a caller builds against, by their library folder: the
// stage, and (native builds) the distribution's multiarch layout in a DESTDIR.
const std::vector<std::string> trees = {
    TARVPKI_STAGE_LIBDIR,
#ifdef TARVPKI_DESTDIR_LIBDIR
    TARVPKI_DESTDIR_LIBDIR,
#endif
};

class Consumer : public testing::TestWithParam<std::string> {};

TEST_P(Consumer, CProgramBuiltWithPkgConfigCreatesTheVault)
{
    const std::string libdir = GetParam();
    Device device;
    device.environment.push_back("LD_LIBRARY_PATH=" + libdir);
    const std::string program = device.state() + "/../consumer";
    const std::string pkgconfig = "PKG_CONFIG_PATH=" + libdir + "/pkgconfig ";
    // The library's own dependency, the SDK (here its stand-in), lies in the
    // tree, not where the linker looks by default: the .pc file says where.
    const std::string build = pkgconfig + TARVPKI_CC " -std=c99 -Wall -Wextra -pedantic -Werror " TARVPKI_SOURCE_DIR
                              "/tests/integration/consumer.c -o " + program + " $(" + pkgconfig +
                              "pkg-config --cflags --libs tarvpki)";
    ASSERT_EQ(std::system(build.c_str()), 0) << build;

    const auto run = device.run({program});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(stat(device.vault_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 512);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    const auto record = oracle::open(*read_file(device.vault_path()), *oracle::current_key(device.id), *oracle::nonce(device.id));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(harness::hex(oracle::slice(*record, oracle::box_pk_at, 32)) + "\n", run.out);
}

// pkg-config gives a caller the header's folder and nothing more: the header
// includes no header of libsodium or libuuid, so no flags of theirs, and no
// .pc file but the library's own is needed (the system's are out of reach).
TEST_P(Consumer, CflagsNameTheHeadersFolderAlone)
{
    namespace fs = std::filesystem;
    const std::string libdir = GetParam();
    Device device;
    const fs::path folder = device.state() + "/../pkg-config";
    fs::create_directories(folder / "empty");
    const std::string command = "PKG_CONFIG_LIBDIR=" + (folder / "empty").string() + " PKG_CONFIG_PATH=" + libdir +
                                "/pkgconfig pkg-config --cflags tarvpki >" + (folder / "cflags").string() + " 2>&1";
    const int status = std::system(command.c_str());
    const Bytes output = read_file((folder / "cflags").string()).value_or(Bytes{});
    const std::string cflags(output.begin(), output.end());
    ASSERT_EQ(status, 0) << command << ":\n" << cflags;

    std::istringstream words(cflags);
    std::vector<std::string> flags;
    for (std::string word; words >> word;)
        flags.push_back(word);
    ASSERT_EQ(flags.size(), 1u) << cflags;
    ASSERT_EQ(flags[0].rfind("-I", 0), 0u) << cflags;
    EXPECT_TRUE(fs::exists(fs::path(flags[0].substr(2)) / "tarvpki.h")) << cflags;
}

INSTANTIATE_TEST_SUITE_P(InstalledTrees, Consumer, testing::ValuesIn(trees));

// The README's layout: its lines name a default build's stage, whose
// libraries are in lib/.
bool stage_has_the_readmes_layout()
{
    return std::string(TARVPKI_STAGE_LIBDIR) == std::string(TARVPKI_STAGE_DIR) + "/lib";
}
constexpr const char *other_layout = "the README's lines name a default build's stage, whose libraries are in lib/; "
                                     "this build installs them in " TARVPKI_STAGE_LIBDIR;

// The lines of the README's first sh block after the line that holds
// `marker`, those that `keep` accepts.
template <typename Keep>
std::string readme_lines(const std::string &marker, Keep keep)
{
    std::ifstream readme(TARVPKI_SOURCE_DIR "/README.md");
    std::string lines, line;
    while (std::getline(readme, line) && line.find(marker) == std::string::npos) {
    }
    while (std::getline(readme, line) && line != "```sh") {
    }
    while (std::getline(readme, line) && line != "```")
        if (keep(line))
            lines += line + "\n";
    return lines;
}

// A folder of `device` that holds the README's paths: its build/default/stage
// is this build's stage.
std::filesystem::path readme_folder(const Device &device)
{
    namespace fs = std::filesystem;
    const fs::path folder = device.root() + "/readme";
    fs::create_directories(folder / "build/default");
    fs::create_directory_symlink(TARVPKI_STAGE_DIR, folder / "build/default/stage");
    return folder;
}

// The README's lines that build a program against a private prefix (the
// stage), run as written in the README's folder, where `cc` is this build's
// compiler.
TEST(Readme, BuildLineAgainstAPrivatePrefixWorksAsWritten)
{
    namespace fs = std::filesystem;
    if (!stage_has_the_readmes_layout())
        GTEST_SKIP() << other_layout;
    const std::string lines = readme_lines("Against a private prefix", [](const std::string &line) {
        return line.rfind("export ", 0) == 0 || line.find("pkg-config") != std::string::npos;
    });
    ASSERT_NE(lines.find("pkg-config --cflags --libs tarvpki"), std::string::npos) << "README.md: " << lines;

    Device device;
    const fs::path folder = readme_folder(device);
    fs::create_directories(folder / "bin");
    fs::create_directory_symlink(TARVPKI_SOURCE_DIR "/examples", folder / "examples");
    std::ofstream(folder / "bin/cc") << "#!/bin/sh\nexec " TARVPKI_CC " \"$@\"\n";
    fs::permissions(folder / "bin/cc", fs::perms::owner_all);
    const std::string build = "cd " + folder.string() + " && PATH=$PWD/bin:$PATH && set -e && " + lines;
    ASSERT_EQ(std::system(build.c_str()), 0) << build;

    const auto run = device.run({(folder / "first_use").string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Created the device's Vault"), std::string::npos) << run.out;
}

// The README's line that runs a tool of a private prefix on the host, outside
// the device, runs it as written; without its LD_LIBRARY_PATH the tool does
// not start (the install gives it no run path).
TEST(Readme, ToolOfAPrivatePrefixRunsOnTheHostAsWritten)
{
    namespace fs = std::filesystem;
    if (!stage_has_the_readmes_layout())
        GTEST_SKIP() << other_layout;
    if (harness::emulated())
        GTEST_SKIP() << "the line runs the tool on the host, which cannot start another machine's program";
    const std::string line = readme_lines("the tools of such a private prefix", [](const std::string &line) {
        return line.rfind("LD_LIBRARY_PATH=", 0) == 0;
    });
    ASSERT_NE(line.find(" build/default/stage/bin/tarvpki --help"), std::string::npos) << "README.md: " << line;

    Device device;
    const fs::path folder = readme_folder(device);
    const std::string output = (folder / "output").string();
    const std::string as_written = "cd " + folder.string() + " && env -u LD_LIBRARY_PATH sh -c '" +
                                   line.substr(0, line.size() - 1) + "' >" + output + " 2>&1";
    ASSERT_EQ(std::system(as_written.c_str()), 0) << as_written;
    const Bytes help = read_file(output).value_or(Bytes{});
    EXPECT_EQ(std::string(help.begin(), help.end()).rfind("Usage: tarvpki COMMAND", 0), 0u);

    if (std::system("/sbin/ldconfig -p | grep -q 'libtarvpki\\.so\\.6 '") == 0)
        GTEST_SKIP() << "this machine's loader finds an installed libtarvpki.so.6: the tool without LD_LIBRARY_PATH "
                        "would load that one";
    const std::string bare = "cd " + folder.string() +
                             " && env -u LD_LIBRARY_PATH build/default/stage/bin/tarvpki --help >" + output + " 2>&1";
    const int status = std::system(bare.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << "the library is found without LD_LIBRARY_PATH";
}
