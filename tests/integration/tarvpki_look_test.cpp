// SPDX-License-Identifier: ISC
// The commands that only look (status, migrate --check) and the migration,
// as installed, in the simulated device: with the device's identifiers
// unreadable they name the identifier, exit 1 and move nothing; a look
// writes nothing to syslog; and status, traced, opens the Vault once and
// makes no call that writes, gives away, moves or logs.
#include "tarvpki_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using migration::folder_names;

namespace {

namespace fs = std::filesystem;
using namespace tarvpki_command;

const std::string upgrade_tool = harness::installed_program("tarvpki-migrate");

// How a test seals a record into a Vault file.
using Seal = std::function<Bytes(const harness::Identity &, const Bytes &)>;

// A device whose Vault folder holds every kind of file a look judges: a
// good Vault, a legacy Vault set aside, and junk at Sone.9.replaced.
struct Furnished {
    Device device;
    Bytes record = migration::enrolled_record();
    explicit Furnished(const Seal &seal = migration::current_file)
    {
        harness::write_file(device.vault_path(), seal(device.id, record), 0400);
        harness::write_file(device.set_aside_path(), migration::legacy_file(device.id, oracle::fresh_record()), 0400);
        harness::write_file(device.state() + "/Sone.9.replaced", Bytes(7, 1), 0400);
        harness::write_file(device.state() + "/.Sone.9.lock", {}, 0600);
    }
};

const std::vector<Args> looks = {{tarvpki, "status"}, {tarvpki, "status", "--json"}, {tarvpki, "migrate", "--check"},
                                 {upgrade_tool, "--check"}};

// Every identifier the key needs, unreadable in turn: each command that
// looks or migrates says which, with 54, exits 1, and changes nothing; it
// advises nothing, least of all a step that moves a file.
TEST(TarvpkiLook, UnreadableIdentifiersAreNamedAndNothingMoves)
{
    struct Row {
        const char *name;
        std::function<void(harness::Identity &)> spoil;
        std::string words;  // the identifier, in the line
    };
    const std::vector<Row> rows = {
        {"no serial number", [](harness::Identity &id) { id.serial.reset(); }, "the serial number"},
        {"no interface count", [](harness::Identity &id) { id.netif_num.reset(); },
         "the count of internal interfaces"},
        {"the second MAC address", [](harness::Identity &id) { id.macs[1].reset(); },
         "the MAC address of internal interface 2"},
        {"no capability word", [](harness::Identity &id) { id.hwcap.reset(); }, "the hardware-capability word"},
    };
    std::vector<Args> commands = looks;
    commands.push_back({tarvpki, "migrate"});
    commands.push_back({upgrade_tool});
    for (const auto &r : rows) {
        for (const auto &command : commands) {
            SCOPED_TRACE(std::string(r.name) + ": " + command[0] + " " + (command.size() > 1 ? command[1] : ""));
            Furnished furnished;
            Device &device = furnished.device;
            r.spoil(device.id);
            device.capture_syslog = true;
            const auto vault = migration::snapshot(device.vault_path());
            const auto aside = migration::snapshot(device.set_aside_path());
            const auto names = folder_names(device);
            const auto run = device.run(command);
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_NE(run.err.find(": VAULT_E_KEY (54): "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("unreadable: " + r.words), std::string::npos) << run.err;
            for (const char *step : {"reset", "recover", "activate", "migrate first"})
                EXPECT_EQ(run.err.find(step), std::string::npos) << "advises " << step << ": " << run.err;
            EXPECT_EQ(migration::snapshot(device.vault_path()), vault);
            EXPECT_EQ(migration::snapshot(device.set_aside_path()), aside);
            EXPECT_EQ(folder_names(device), names);
            EXPECT_EQ(device.syslog(), Args{});
        }
    }
}

// A Vault sealed under another serial number, and one that is legacy: no
// look writes to syslog (the migration exports would: they are not asked).
TEST(TarvpkiLook, ALookWritesNothingToSyslog)
{
    harness::Identity other;
    other.serial = "TV0042-0009-Z";
    const std::vector<std::pair<const char *, Seal>> vaults = {
        {"sealed under another serial number", [&](const harness::Identity &, const Bytes &r) {
             return migration::current_file(other, r);
         }},
        {"legacy", migration::legacy_file},
        {"current", migration::current_file},
    };
    std::vector<Args> commands = looks;
    // The migration refuses a Vault of another device before any export runs.
    commands.push_back({upgrade_tool});
    for (const auto &[name, seal] : vaults) {
        for (const auto &command : commands) {
            if (command.size() == 1 && std::string(name) == "legacy")
                continue;  // that one migrates: the exports log what they do
            SCOPED_TRACE(std::string(name) + ": " + command[0] + " " + (command.size() > 1 ? command[1] : ""));
            Furnished furnished(seal);
            Device &device = furnished.device;
            device.capture_syslog = true;
            const auto vault = migration::snapshot(device.vault_path());
            const auto names = folder_names(device);
            const auto run = device.run(command);
            EXPECT_NE(run.status, 64) << run.err;
            EXPECT_EQ(device.syslog(), Args{}) << run.out << run.err;
            EXPECT_EQ(migration::snapshot(device.vault_path()), vault);
            EXPECT_EQ(folder_names(device), names);
        }
    }
}

// The calls of status, traced: the Vault file is opened once (one read
// serves both derivations), and nothing is opened for writing, written but
// standard output, given to an owner or a mode, moved, removed, made, or
// sent to syslog.
TEST(TarvpkiLook, StatusTracedOpensTheVaultOnceAndWritesNothing)
{
    if (harness::emulated())
        GTEST_SKIP() << "strace would trace the emulator's calls, not the command's";
    if (std::getenv("TARVPKI_TEST_WRAPPER") != nullptr)
        GTEST_SKIP() << "strace would trace the memory checker's own calls";
    ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "scripts/deps installs strace";
    const std::vector<std::pair<const char *, Seal>> vaults = {
        {"current", migration::current_file}, {"legacy", migration::legacy_file}};
    const std::regex forbidden(
        "^[0-9]+ +(fchown|fchownat|chown|lchown|fchmod|fchmodat|chmod|rename|renameat|renameat2|unlink|unlinkat|"
        "mkdir|mkdirat|link|linkat|symlink|symlinkat|truncate|ftruncate|connect|sendto|sendmsg)\\(");
    const std::regex written("^[0-9]+ +(write|pwrite64|writev|pwritev|pwritev2)\\(([0-9]+),");
    const std::regex opened_to_write("^[0-9]+ +(open|openat|creat)\\(.*(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC)");
    const std::regex vault_opened("^[0-9]+ +openat\\([0-9]+, \"Sone\\.9\",");
    for (const auto &[name, seal] : vaults) {
        SCOPED_TRACE(name);
        Furnished furnished(seal);
        Device &device = furnished.device;
        device.capture_syslog = true;
        // LeakSanitizer cannot run under ptrace; every other run of status
        // in the sanitizer build checks for leaks.
        if (const char *asan = std::getenv("ASAN_OPTIONS"))
            device.environment.push_back(std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0");
        const std::string trace = device.root() + "/status.trace";
        const auto run = device.run_behind(
            {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e",
             "trace=%file,%desc,fchown,fchmod,connect,sendto,sendmsg"},
            {tarvpki, "status"});
        EXPECT_EQ(run.status, std::string(name) == "current" ? 0 : 2) << run.out << run.err;
        std::ifstream in(trace);
        ASSERT_TRUE(in) << "no trace at " << trace;
        unsigned vault_opens = 0, lines = 0;
        for (std::string line; std::getline(in, line); ++lines) {
            std::smatch match;
            EXPECT_FALSE(std::regex_search(line, forbidden)) << line;
            EXPECT_FALSE(std::regex_search(line, opened_to_write)) << line;
            if (std::regex_search(line, match, written)) {
                EXPECT_TRUE(match[2] == "1" || match[2] == "2") << "written to no standard stream: " << line;
            }
            vault_opens += std::regex_search(line, vault_opened);
        }
        EXPECT_GT(lines, 10u) << "the trace shows the command's calls";
        EXPECT_EQ(vault_opens, 1u) << "one open serves both derivations";
        EXPECT_EQ(device.syslog(), Args{});
        EXPECT_NE(run.out.find("box_pk:       " + z85(oracle::slice(furnished.record, oracle::box_pk_at, 32))),
                  std::string::npos)
            << run.out;
    }
}

}  // namespace
