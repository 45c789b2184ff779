// SPDX-License-Identifier: ISC
// What tarvpki(3) says of locked memory, measured on the installed library
// in the simulated device: under an RLIMIT_MEMLOCK of 64 KiB without
// CAP_IPC_LOCK, each context locks one 4 KiB page, contexts 1 to 16 are
// locked and the 17th and later ones are not, with nothing reported; a
// sealed record of up to 4024 message bytes and an opened one of up to 4064
// take one page, and one byte more takes a second.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr long page = 4096;
constexpr long limit = 64 * 1024;
constexpr int locked_contexts = 16;

TEST(LockedMemory, ContextsAndRecordsBeyondTheLimitStayUnlockedAndNothingSaysSo)
{
    harness::Device device;
    const std::vector<std::string> lengths = {"64", "4024", "4025", "4064", "4065", "8112"};
    std::vector<std::string> argv = {TARVPKI_LOCKED_MEMORY, std::to_string(limit),
                                     std::to_string(locked_contexts + 4)};
    argv.insert(argv.end(), lengths.begin(), lengths.end());
    const auto run = device.run(argv);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto &start = run.line("start");
    ASSERT_EQ(start["applied"], "1") << "the limit is set and CAP_IPC_LOCK dropped";
    if (start["mlock_locks"] != "1")
        GTEST_SKIP() << "mlock locks nothing in this build (AddressSanitizer makes it a call that does nothing)";
    if (std::stol(start["page"]) != page)
        GTEST_SKIP() << "tarvpki(3) counts 4 KiB pages; this machine's are " << start["page"] << " bytes";
    ASSERT_EQ(start.number("locked"), 0) << "nothing is locked before the first context";

    for (int n = 1; n <= locked_contexts + 4; ++n) {
        SCOPED_TRACE("context " + std::to_string(n));
        const auto &context = run.line("context", static_cast<unsigned>(n - 1));
        EXPECT_EQ(context.number("error"), 0) << "a context whose keys are not locked works, and says nothing";
        EXPECT_EQ(std::stol(context["locked"]), std::min(n, locked_contexts) * page);
    }
    EXPECT_EQ(run.line("released").number("locked"), 0) << "released contexts unlock their pages";

    // Sealed data is the message and its 16-byte tag; an opened record holds
    // the message alone.
    const std::vector<std::pair<long, long>> pages = {{1, 1}, {1, 1}, {2, 1}, {2, 1}, {2, 2}, {2, 2}};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE("a message of " + lengths[i] + " bytes");
        const auto &record = run.line("record", static_cast<unsigned>(i));
        ASSERT_EQ(record["sealed"], "1");
        ASSERT_EQ(record["opened"], "1");
        EXPECT_EQ(std::stol(record["sealed_added"]), pages[i].first * page);
        EXPECT_EQ(std::stol(record["opened_added"]), pages[i].second * page);
    }
}

}  // namespace
