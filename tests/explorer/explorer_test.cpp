// SPDX-License-Identifier: ISC
// Processes on one device's Vault, in every order of their steps: no
// schedule loses an identity that was in the folder, one whose flush
// returned 1 or one a tool wrote and exited 0 after, nor an untrusted file
// that was there; no step of a look changes the folder or writes to syslog;
// and no command shows an identity other than the one it examined. The
// pairs are those a systemd appliance meets: services starting together,
// services against each other's enrollment change, a migration or an
// operator's tool while a service runs; the three processes are an
// operator's recovery or reset beside two services starting.
#include "explorer.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string_view>

namespace {

using explorer::Bound;
using explorer::Process;
using explorer::Promise;
using explorer::Seal;
using explorer::Shows;
using explorer::Start;

const std::string service_uuid = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
const std::string operator_uuid = "0d9e8f7a-6b5c-4d3e-a2f1-e0d9c8b7a695";

Process init_flush_free() { return explorer::library_calls("init+flush+free", {"init", "show", "flush", "free"}); }

// A service that enrolls the device.
Process service()
{
    return explorer::library_calls("init+activate+flush+free",
                                   {"init", "show", peer::activate(service_uuid, explorer::the_peer()), "flush", "free"});
}

Process deactivating()
{
    return explorer::library_calls("init+deactivate+flush+free", {"init", "show", "deactivate", "flush", "free"});
}

Process migration() { return explorer::library_calls("migration through the compat exports", {"compat-migrate"}); }

std::string tarvpki() { return harness::installed_program("tarvpki"); }

Process recover()
{
    return explorer::tool("tarvpki recover", {tarvpki(), "recover"}, Shows::nothing, Promise::recovers);
}
Process recover_forced()
{
    return explorer::tool("tarvpki recover --force", {tarvpki(), "recover", "--force"}, Shows::nothing,
                          Promise::recovers);
}
Process reset() { return explorer::tool("tarvpki reset --yes", {tarvpki(), "reset", "--yes"}); }

Process migrate_tool()
{
    return explorer::tool("tarvpki-migrate", {harness::installed_program("tarvpki-migrate")});
}

Process activate_tool()
{
    return explorer::tool("tarvpki activate", {tarvpki(), "activate", operator_uuid,
                                               harness::hex(explorer::the_peer().box_pk),
                                               harness::hex(explorer::the_peer().sign_pk)});
}

Process status()
{
    return explorer::look("tarvpki status", {tarvpki(), "status", "--json", "--hex"}, Shows::status);
}
// The migration's checks, which only look.
Process migrate_check() { return explorer::look("tarvpki migrate --check", {tarvpki(), "migrate", "--check"}); }
Process migrate_tool_check()
{
    return explorer::look("tarvpki-migrate --check", {harness::installed_program("tarvpki-migrate"), "--check"});
}
Process seal() { return explorer::tool("tarvpki seal", {tarvpki(), "seal"}, Shows::sealing); }
Process open() { return explorer::tool("tarvpki open", {tarvpki(), "open"}, Shows::opening); }

const Start empty{"empty", {}};
const Start current{"current", {{"Sone.9", Seal::current, "V"}}};
const Start enrolled{"enrolled", {{"Sone.9", Seal::enrolled, "E"}}};
const Start legacy{"legacy", {{"Sone.9", Seal::legacy, "L"}}};
const Start untrusted{"untrusted", {{"Sone.9", Seal::other_device, "U"}}};
// What tarvpki_init left after it set a legacy Vault aside: the device's
// original identity waits at Sone.8 for `tarvpki recover`.
const Start set_aside{"Sone.8 set aside beside a fresh Vault",
                      {{"Sone.8", Seal::legacy, "L"}, {"Sone.9", Seal::current, "F"}}};
// After a boot that saw other identifiers: the device's Vault V was set
// aside, and the fresh one written then opens on no normal boot.
const Start set_aside_untrusted{"Sone.8 set aside beside an untrusted Vault",
                                {{"Sone.8", Seal::current, "V"}, {"Sone.9", Seal::other_device, "U"}}};
// Both enrolled: the legacy Vault set aside and one enrolled since, which
// `tarvpki recover --force` replaces.
const Start set_aside_enrolled{"Sone.8 set aside beside an enrolled Vault",
                               {{"Sone.8", Seal::legacy, "L"}, {"Sone.9", Seal::enrolled, "E"}}};

// Every schedule of two processes runs. Three can give thousands (1338 for
// a recovery that let go of its lock part-way, beside two services), so a
// case of three runs at most 100, those with the fewest preemptions first:
// the orders of whole processes, then each interrupted once by another at
// every point, and so on.
const Bound three_processes{100};

struct Case {
    std::string name;
    std::vector<Process> processes;
    Start start;
    Bound bound = {};
    // Rendezvous the schedules must meet: the preload sees the store's locks
    // and the migration's reads, so the steps are the store's own sections.
    std::set<std::string> meets = {};
};

std::vector<Case> cases()
{
    std::vector<Case> all;
    const auto add = [&](const std::string &name, const std::vector<Process> &processes,
                         const std::vector<std::pair<std::string, Start>> &starts, Bound bound = {}) {
        for (const auto &[from, start] : starts)
            all.push_back({name + "_" + from, processes, start, bound});
    };
    const auto expect_meets = [&](const std::string &name, const std::set<std::string> &points) {
        for (Case &c : all)
            if (c.name == name)
                c.meets = points;
    };
    add("TwoServices", {init_flush_free(), init_flush_free()},
        {{"Empty", empty}, {"Current", current}, {"Legacy", legacy}, {"Untrusted", untrusted},
         {"SetAside", set_aside}, {"UntrustedBesideSetAside", set_aside_untrusted}});
    add("ActivateAgainstDeactivate", {service(), deactivating()},
        {{"Empty", empty}, {"Current", current}, {"Enrolled", enrolled}, {"Legacy", legacy},
         {"Untrusted", untrusted}, {"SetAside", set_aside}});
    add("MigrationAgainstStartingProcess", {migration(), init_flush_free()},
        {{"Empty", empty}, {"Current", current}, {"Legacy", legacy}, {"Untrusted", untrusted},
         {"SetAside", set_aside}});
    add("RecoverAgainstService", {recover(), service()},
        {{"SetAside", set_aside}, {"UntrustedBesideSetAside", set_aside_untrusted}});
    add("MigrateToolAgainstService", {migrate_tool(), service()},
        {{"Empty", empty}, {"Current", current}, {"Legacy", legacy}, {"Untrusted", untrusted},
         {"SetAside", set_aside}});
    add("ActivateToolAgainstService", {activate_tool(), service()},
        {{"Empty", empty}, {"Current", current}, {"Legacy", legacy}, {"Untrusted", untrusted},
         {"SetAside", set_aside}});

    // A look while the folder changes under it.
    add("StatusAgainstService", {status(), service()},
        {{"Empty", empty}, {"Current", current}, {"Legacy", legacy}, {"Untrusted", untrusted},
         {"UntrustedBesideSetAside", set_aside_untrusted}});
    add("StatusAgainstRecover", {status(), recover()}, {{"SetAside", set_aside}});
    add("StatusAgainstReset", {status(), reset()}, {{"Enrolled", enrolled}});
    add("StatusAgainstMigrateTool", {status(), migrate_tool()}, {{"Legacy", legacy}});
    add("MigrateCheckAgainstService", {migrate_check(), service()}, {{"Legacy", legacy}, {"Untrusted", untrusted}});
    add("MigrateToolCheckAgainstService", {migrate_tool_check(), service()},
        {{"Legacy", legacy}, {"Untrusted", untrusted}});
    // A command that uses the Vault's keys while another process changes
    // which Vault the device has.
    for (const auto &[name, process] : {std::pair{"Seal", seal()}, std::pair{"Open", open()}}) {
        add(std::string(name) + "AgainstService", {process, service()}, {{"Current", current}, {"Enrolled", enrolled}});
        add(std::string(name) + "AgainstRecover", {process, recover_forced()},
            {{"EnrolledBesideSetAside", set_aside_enrolled}});
        add(std::string(name) + "AgainstReset", {process, reset()}, {{"Enrolled", enrolled}});
    }

    // An operator's recovery or reset while two services start.
    add("RecoverBesideTwoServices", {recover(), init_flush_free(), service()},
        {{"SetAside", set_aside}, {"UntrustedBesideSetAside", set_aside_untrusted}}, three_processes);
    add("ResetBesideTwoServices", {reset(), init_flush_free(), service()},
        {{"Enrolled", enrolled}, {"Untrusted", untrusted}}, three_processes);

    expect_meets("TwoServices_Empty", {"tarvpki_init lock", "tarvpki_flush lock"});
    expect_meets("MigrationAgainstStartingProcess_Legacy",
                 {"tarvpki_compat_is_new_vault", "tarvpki_compat_legacy_vault_load",
                  "tarvpki_compat_new_vault_flush lock", "tarvpki_init lock"});
    return all;
}

// gtest names a case by its name, not its bytes.
void PrintTo(const Case &c, std::ostream *out) { *out << c.name; }

class Explorer : public testing::TestWithParam<Case> {};

TEST_P(Explorer, NoScheduleLosesAnIdentityOrAFile)
{
    const Case &c = GetParam();
    const explorer::Outcome outcome = explorer::explore(c.processes, c.start, c.bound);
    std::cout << outcome.report;
    if (c.bound.schedules == Bound{}.schedules) {
        EXPECT_FALSE(outcome.bounded) << "not every schedule ran";
    }
    for (const std::string &point : c.meets)
        EXPECT_TRUE(outcome.points.count(point)) << "no process stood at " << point;
    EXPECT_EQ(outcome.losing, 0u) << "the losing schedules are spelled out above";
    EXPECT_EQ(outcome.changed_by_look, 0u) << "the schedules in which a look changed something are spelled out above";
    EXPECT_EQ(outcome.presenting_other, 0u)
        << "the schedules in which a command showed an identity it had not examined are spelled out above";
    EXPECT_EQ(outcome.broken_promises, 0u)
        << "the schedules in which a command exited 0 without doing what it promises are spelled out above";
}

INSTANTIATE_TEST_SUITE_P(Processes, Explorer, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

}  // namespace

// Run as `--derive-keys` inside the device, the program prints the Vault
// keys the library derives there, for the judge on the host.
int main(int argc, char **argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "--derive-keys")
        return explorer::print_device_keys();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
