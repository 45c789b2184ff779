// SPDX-License-Identifier: ISC
// A C program built against the installed header and library with pkg-config,
// as a firmware engineer would build one.
#include "harness.h"
#include "oracle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

using harness::Device;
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
    // tree, not where the linker looks by default as it does on the appliance.
    const std::string build = pkgconfig + TARVPKI_CC " -std=c99 -Wall -Wextra -pedantic -Werror " TARVPKI_SOURCE_DIR
                              "/tests/integration/consumer.c -o " + program + " -Wl,-rpath-link," + libdir + " $(" +
                              pkgconfig + "pkg-config --cflags --libs tarvpki)";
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

INSTANTIATE_TEST_SUITE_P(InstalledTrees, Consumer, testing::ValuesIn(trees));
