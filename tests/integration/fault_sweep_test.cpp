// SPDX-License-Identifier: ISC
// Every call that an export makes to the file system or the allocator fails
// in turn, one per run (1st, 2nd, ... Nth), and a process is killed at each
// of them during a flush and a migration. After each injected failure the
// export answers as its steps allow at that call, no guarded mapping and no
// descriptor stays behind, no temporary file is left, and the Vault that was
// on disk before is still there whole (or its successor once the rename
// happened, or, where the file is set aside by design, whole at Sone.8).
// The failures come from the fault preload (tests/preload/tarvfault.h); its
// failed close frees the descriptor, as Linux's close always does.
//
// The tables follow the code: every listed call is reached by some export,
// and every outcome row of an export names a call that export makes.
#include "migration_fixtures.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using harness::Bytes;
using harness::Device;
using harness::hex;
using harness::Result;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

struct Point {
    std::string name;   // a call of the fault preload
    std::string error;  // what the failing call reports
    std::string arm(unsigned long nth, const std::string &action) const
    {
        return "fault:" + name + ":" + std::to_string(nth) + ":" + action;
    }
};

const std::vector<Point> points = {
    {"open", "EIO"},   {"openat", "EIO"}, {"fstat", "EIO"}, {"read", "EIO"}, {"write", "ENOSPC"},  {"fsync", "EIO"},
    {"close", "EIO"},  {"rename", "ENOSPC"}, {"chmod", "EIO"}, {"mmap", "ENOMEM"}, {"fstatat", "EIO"},
    {"flock", "ENOLCK"},
};
// chown is not among them: the owner is set only where it is not root
// already, and a device that maps root alone (a user's namespace) cannot
// hold a file of anyone else's. tests/unit/vault_block_test.cpp and
// CompatExports fail it where the machine can.

// The records of the sweep: what the Vault holds before, and after the
// enrollment that the flush and free cases write.
struct World {
    peer::Peer peer = peer::make_peer();
    std::string uuid = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    Bytes before = oracle::fresh_record();
    Bytes after = peer::enroll(before, peer, uuid);
    Bytes message = harness::unhex("73776565702d6d657373616765");
    Bytes nonce = Bytes(crypto_box_NONCEBYTES, 0x4e);
    Bytes ciphertext;  // message sealed by the peer for the device enrolled as `after`

    World()
    {
        ciphertext.resize(message.size() + crypto_box_MACBYTES);
        const Bytes device_pk = oracle::slice(after, oracle::box_pk_at, 32);
        if (crypto_box_easy(ciphertext.data(), message.data(), message.size(), nonce.data(), device_pk.data(),
                            peer.box_sk.data()) != 0)
            std::abort();
    }
    std::string activate() const { return peer::activate(uuid, peer); }
};

// current_loose: the Vault before, of mode 0644, as a file copied by hand
// is: only where the mode is not root's 0400 already is it set, and so can
// the setting fail.
enum class Disk { none, current_before, current_loose, current_after, legacy_before };

// What a run left: the probe's lines, the files right after the call (seen
// from inside the device) and after the cleanup (seen from the host).
struct Observed {
    const Result &run;
    std::optional<Bytes> vault_then, aside_then, vault_now, aside_now;
};

std::optional<Bytes> file_line(const harness::Line &line)
{
    if (line["exists"] == "0")
        return std::nullopt;
    return harness::unhex(line["hex"]);
}

bool holds(const Device &device, const std::optional<Bytes> &file, const Bytes &record)
{
    if (!file)
        return false;
    const auto opened = oracle::open(*file, *oracle::current_key(device.id), *oracle::nonce(device.id));
    return opened && *opened == record;
}

struct Scenario {
    const char *name;
    Disk disk;
    Lines setup, call, cleanup;
    // Names what the call did, checking the files against it; a name that
    // no table entry holds ("lost", "torn", ...) for anything else.
    std::function<std::string(const Device &, const Observed &)> outcome;
    // For every point the call reaches: the outcomes its failure may give.
    std::map<std::string, std::set<std::string>> allowed;
};

std::string error_of(const harness::Line &line) { return "error=" + line["error"]; }

std::vector<Scenario> scenarios(const World &w)
{
    const Bytes planted_current = migration::current_file(harness::Identity{}, w.before);
    const Bytes planted_legacy = migration::legacy_file(harness::Identity{}, w.before);
    const auto same_file = [](const std::optional<Bytes> &file, const Bytes &bytes) { return file && *file == bytes; };

    const auto init_without_vault = [](const Device &d, const Observed &o) -> std::string {
        const auto &init = o.run.line("init");
        if (init["ok"] == "0")
            return o.vault_now ? "null but written" : "null";
        if (init["error"] != "0")
            return o.vault_now ? "load failed but written" : error_of(init);
        if (o.vault_then || !o.vault_now || o.vault_now->size() != oracle::file_size)
            return "fresh record not written by free";
        const auto record = oracle::open(*o.vault_now, *oracle::current_key(d.id), *oracle::nonce(d.id));
        if (!record)
            return "fresh under another key";
        return hex(oracle::slice(*record, oracle::box_sk_at, 32)) == o.run.line("show")["box_sk"] ? "fresh" : "other keys";
    };
    // With a file planted: a current Vault loads; an untrusted one (a legacy
    // Vault, say) is set aside whole; when that cannot be done, or the load
    // fails, the file stays as it was.
    const auto init_with = [=](const Bytes &planted) {
        return [=](const Device &, const Observed &o) -> std::string {
            const auto &init = o.run.line("init");
            const bool untouched = same_file(o.vault_now, planted) && !o.aside_now;
            if (init["ok"] == "0")
                return untouched ? "null" : "null but touched";
            if (init["error"] != "0")
                return untouched ? error_of(init) : "load failed but touched";
            if (o.run.line("show")["box_sk"] == peer::field(w.before, oracle::box_sk_at, 32))
                return untouched ? "loaded" : "loaded but touched";
            return !o.vault_then && same_file(o.aside_then, planted) && same_file(o.aside_now, planted)
                       ? "set aside"
                       : "fresh keys, old Vault lost";
        };
    };
    const auto flush = [=](const Device &d, const Observed &o) -> std::string {
        if (o.aside_then || o.aside_now || !holds(d, o.vault_now, w.after))
            return "not retried whole by free";
        const auto &line = o.run.line("flush");
        const std::string on_disk = holds(d, o.vault_then, w.after)    ? "new"
                                    : holds(d, o.vault_then, w.before) ? "old"
                                                                       : "torn";
        return line["rc"] == "1" ? (on_disk == "new" ? "written" : "written but " + on_disk)
                                 : error_of(line) + ":" + on_disk;
    };
    const auto free_pending = [=](const Device &d, const Observed &o) -> std::string {
        if (o.aside_now)
            return "set aside";
        return holds(d, o.vault_now, w.after) ? "new" : holds(d, o.vault_now, w.before) ? "old" : "torn";
    };
    const auto sealed = [=](const Device &, const Observed &o) -> std::string {
        if (!same_file(o.vault_now, migration::current_file(harness::Identity{}, w.after)) || o.aside_now)
            return "Vault touched";
        const auto &line = o.run.line("encrypt");
        if (line["rc"] == "0")
            return error_of(line);
        const Bytes data = harness::unhex(line["data"]), nonce = harness::unhex(line["nonce"]);
        Bytes opened(data.size() - crypto_box_MACBYTES);
        const Bytes device_pk = oracle::slice(w.after, oracle::box_pk_at, 32);
        return crypto_box_open_easy(opened.data(), data.data(), data.size(), nonce.data(), device_pk.data(),
                                    w.peer.box_sk.data()) == 0 && opened == w.message
                   ? "sealed"
                   : "sealed wrongly";
    };
    const auto opened = [=](const Device &, const Observed &o) -> std::string {
        if (!same_file(o.vault_now, migration::current_file(harness::Identity{}, w.after)) || o.aside_now)
            return "Vault touched";
        const auto &line = o.run.line("decrypt");
        if (line["rc"] == "0")
            return error_of(line);
        return line["data"] == hex(w.message) ? "opened" : "opened wrongly";
    };
    const auto compat_untouched = [=](const char *command, const Bytes &planted) {
        return [=](const Device &, const Observed &o) -> std::string {
            if (!same_file(o.vault_now, planted) || o.aside_now)
                return "Vault touched";
            return "rc=" + o.run.line(command)["rc"];
        };
    };
    // The probe fills the caller's buffer with 0x5a before the call.
    std::string untouched_buffer;
    for (std::size_t i = 0; i < oracle::record_size; ++i)
        untouched_buffer += "5a";
    const auto compat_load = [=](const Device &, const Observed &o) -> std::string {
        if (!same_file(o.vault_now, planted_legacy) || o.aside_now)
            return "Vault touched";
        const auto &line = o.run.line("compat-load");
        if (line["rc"] == "1")
            return line["record"] == hex(w.before) ? "loaded" : "loaded wrongly";
        return line["record"] == untouched_buffer ? "refused" : "refused but buffer written";
    };
    const auto compat_flush = [=](const Device &d, const Observed &o) -> std::string {
        if (o.aside_now)
            return "set aside";
        const std::string on_disk = holds(d, o.vault_now, w.before)       ? "new"
                                    : same_file(o.vault_now, planted_legacy) ? "old"
                                    : o.vault_now && o.vault_now->size() == oracle::file_size
                                        ? "under another key"
                                        : "torn";
        return (o.run.line("compat-flush")["rc"] == "1" ? "written:" : "refused:") + on_disk;
    };

    const std::set<std::string> derivation_fails_54 = {"error=54", "error=55"};
    using Outcomes = std::map<std::string, std::set<std::string>>;
    // The lock file is opened and examined first (open, fstat), then the
    // Vault; the loaded Vault is given to root through the descriptor it was
    // read from. The first fstatat is the lock's check that its name still
    // names the file it locked: a failure there takes the lock again. The
    // second is the look at the Vault's name before its open. A lock that
    // cannot be had fails the load.
    const Outcomes load_current = {
        {"open", {"error=54", "error=55", "error=63"}},
        {"openat", {"error=63"}},
        // A failed read is no evidence against the file: it stays.
        {"read", {"error=54", "error=55", "error=59"}},
        {"close", {"loaded"}},
        {"mmap", {"null", "error=54"}},
        {"fstat", {"error=63", "error=56"}},
        {"fstatat", {"loaded", "error=63"}},
        {"flock", {"error=63"}},
    };
    // The close logs what it could not do and still succeeds.
    const Outcomes close_current = {
        {"open", {"rc=1"}}, {"openat", {"rc=1"}}, {"fstat", {"rc=1"}}, {"close", {"rc=1"}}, {"fstatat", {"rc=1"}}};
    const auto with = [](Outcomes outcomes, const std::string &call, std::set<std::string> allowed) {
        outcomes.emplace(call, std::move(allowed));
        return outcomes;
    };
    return {
        {"tarvpki_init without a Vault", Disk::none, {}, {"init", "show"}, {"free"}, init_without_vault,
         {{"open", {"error=54", "error=55", "error=63"}},
          // The lock file, then the Vault file in the folder.
          {"openat", {"error=63"}},
          // A failed /proc/cpuinfo read, also where its end would be, fails
          // the key.
          {"read", derivation_fails_54},
          {"close", {"fresh"}},
          {"fstat", {"error=63"}},
          {"fstatat", {"fresh", "error=63"}},
          {"flock", {"error=63"}},
          {"mmap", {"null", "error=54"}}}},
        {"tarvpki_init with a Vault", Disk::current_before, {}, {"init", "show"}, {"free"}, init_with(planted_current),
         load_current},
        // A mode that cannot be set only shows in the status.
        {"tarvpki_init with a Vault of mode 0644", Disk::current_loose, {}, {"init", "show"}, {"free"},
         init_with(planted_current), with(load_current, "chmod", {"loaded"})},
        {"tarvpki_init with an untrusted Vault", Disk::legacy_before, {}, {"init", "show"}, {"free"},
         init_with(planted_legacy),
         {{"open", {"error=54", "error=55", "error=63"}},
          {"openat", {"error=63"}},
          {"read", {"error=54", "error=55", "error=59"}},
          {"close", {"set aside"}},
          {"rename", {"error=60"}},
          {"mmap", {"null", "error=54"}},
          {"fstat", {"error=63", "error=56"}},
          // The third is the set-aside's check that the name still holds
          // the file it judged: unchecked, nothing moves.
          {"fstatat", {"set aside", "error=63", "error=60"}},
          {"flock", {"error=63"}}}},
        {"tarvpki_flush of a changed record", Disk::current_before, {"init", w.activate()}, {"flush"}, {"free"}, flush,
         // The folder is opened first; in it the lock file (opened and
         // examined), the Vault it replaces (opened, examined, read: any
         // failure there leaves it as another identity would), the new
         // file (examined for its owner and mode: unexamined, both are
         // set). The new file is synced first, then the folder (after the
         // rename).
         {{"open", {"error=64:old"}},
          {"openat", {"error=64:old", "error=68:old"}},
          {"fstat", {"error=64:old", "error=68:old", "written"}},
          {"read", {"error=68:old"}},
          {"write", {"error=65:old"}},
          {"fsync", {"error=66:old", "error=66:new"}},
          // The folder's descriptor is closed unexamined after its sync.
          {"close", {"error=67:old", "written"}},
          {"rename", {"error=64:old"}},
          // The lock's check of its name, then the look at the Vault it
          // would replace.
          {"fstatat", {"written", "error=68:old"}},
          {"flock", {"error=64:old"}}}},
        {"tarvpki_free with a pending change", Disk::current_before, {"init", w.activate()}, {"free"}, {}, free_pending,
         {{"open", {"old", "new"}},
          {"openat", {"old", "new"}},
          {"fstat", {"old", "new"}},
          {"read", {"old"}},
          {"write", {"old"}},
          {"fsync", {"old", "new"}},
          {"close", {"old", "new"}},
          {"rename", {"old"}},
          {"fstatat", {"old", "new"}},
          {"flock", {"old"}}}},
        {"tarvpki_encrypt", Disk::current_after, {"init"}, {"encrypt:" + hex(w.message)}, {"destroy", "free"}, sealed,
         {{"mmap", {"error=-2"}}}},
        {"tarvpki_decrypt", Disk::current_after, {"init"}, {"decrypt:" + hex(w.ciphertext) + ":" + hex(w.nonce)},
         {"destroy", "free"}, opened, {{"mmap", {"error=-2"}}}},
        {"tarvpki_compat_is_new_vault", Disk::current_before, {}, {"compat-is-new"}, {},
         compat_untouched("compat-is-new", planted_current),
         {{"open", {"rc=0"}},
          {"openat", {"rc=0"}},
          {"read", {"rc=0"}},
          {"close", {"rc=1"}},
          {"fstat", {"rc=0"}},
          {"fstatat", {"rc=0"}}}},
        {"tarvpki_compat_vault_open", Disk::legacy_before, {}, {"compat-open"}, {},
         compat_untouched("compat-open", planted_legacy), {}},
        {"tarvpki_compat_legacy_vault_load", Disk::legacy_before, {}, {"compat-load"}, {}, compat_load,
         {{"open", {"refused"}},
          {"openat", {"refused"}},
          {"read", {"refused"}},
          {"close", {"loaded"}},
          {"fstat", {"refused"}},
          {"fstatat", {"refused"}}}},
        {"tarvpki_compat_new_vault_flush", Disk::legacy_before, {}, {"compat-flush:" + hex(w.before)}, {}, compat_flush,
         // The legacy Vault it replaces is read and opened under the
         // legacy key first: a failure there refuses the flush.
         {{"open", {"refused:old", "refused:new"}},
          {"openat", {"refused:old"}},
          {"fstat", {"refused:old", "written:new"}},
          // As for tarvpki_init: a failed /proc/cpuinfo read fails the key,
          // so the legacy Vault is never replaced by one sealed under a key
          // no later read would give.
          {"read", {"refused:old"}},
          {"write", {"refused:old"}},
          {"fsync", {"refused:old", "refused:new"}},
          {"close", {"written:new", "refused:old"}},
          {"rename", {"refused:old"}},
          {"fstatat", {"written:new", "refused:old"}},
          {"flock", {"refused:old"}}}},
        {"tarvpki_compat_vault_close", Disk::current_before, {}, {"compat-close"}, {},
         compat_untouched("compat-close", planted_current), close_current},
        {"tarvpki_compat_vault_close of a Vault of mode 0644", Disk::current_loose, {}, {"compat-close"}, {},
         compat_untouched("compat-close", planted_current), with(close_current, "chmod", {"rc=1"})},
    };
}

void plant(const Device &device, const World &w, Disk disk)
{
    switch (disk) {
    case Disk::none:
        break;
    case Disk::current_before:
        peer::plant(device, w.before);
        break;
    case Disk::current_loose:
        harness::write_file(device.vault_path(), migration::current_file(device.id, w.before), 0644);
        break;
    case Disk::current_after:
        peer::plant(device, w.after);
        break;
    case Disk::legacy_before:
        harness::write_file(device.vault_path(), migration::legacy_file(device.id, w.before), 0400);
        break;
    }
}

// A device with the fault preload and the scenario's Vault file.
struct FaultingDevice : Device {
    FaultingDevice(const World &w, Disk disk)
    {
        with_fault_preload();
        plant(*this, w, disk);
    }
};

Lines joined(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// How many calls of each point the scenario's call makes, counted in one run.
std::map<std::string, unsigned long> count_calls(const World &w, const Scenario &s)
{
    const FaultingDevice device(w, s.disk);
    Lines commands = joined({s.setup, {"clear"}, s.call});
    for (const auto &p : points)
        commands.push_back("calls:" + p.name);
    const auto run = device.probe(commands);
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, unsigned long> calls;
    for (unsigned i = 0; i < points.size(); ++i)
        calls[points[i].name] = std::stoul(run.line("calls", i)["calls"]);
    return calls;
}

std::set<std::string> fd_set(const harness::Line &line)
{
    std::set<std::string> fds;
    std::istringstream in(line["fds"]);
    for (std::string fd; std::getline(in, fd, ',');)
        fds.insert(fd);
    return fds;
}

// Under a memory checker every run is slow: fail a sample of the calls.
bool sampled(unsigned long nth, unsigned long total)
{
    if (std::getenv("TARVPKI_TEST_WRAPPER") == nullptr)
        return true;
    return nth == 1 || nth == total || nth % 4 == 0;
}

// One run failing the nth call of `point` in the scenario's call.
void fail_once(const World &w, const Scenario &s, const Point &p, unsigned long nth)
{
    const FaultingDevice device(w, s.disk);
    const auto run = device.probe(joined({
        {"fds", "clear"},
        s.setup,
        {"calls:mmap", p.arm(nth, p.error)},
        s.call,
        {"calls:" + p.name, "fds", "dir:/.system_info", "file:/.system_info/Sone.9", "file:/.system_info/Sone.8"},
        s.cleanup,
        {"calls:mmap", "calls:munmap"},
    }));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_GE(std::stoul(run.line("calls", 1)["calls"]), nth) << "the failure must hit the call itself";

    const Observed observed{run, file_line(run.line("file", 0)), file_line(run.line("file", 1)),
                            harness::read_file(device.vault_path()), harness::read_file(device.set_aside_path())};
    const std::string outcome = s.outcome(device, observed);
    const auto allowed = s.allowed.find(p.name);
    ASSERT_NE(allowed, s.allowed.end()) << "no outcome is allowed for a failure of " << p.name;
    EXPECT_TRUE(allowed->second.count(outcome)) << "outcome: " << outcome << "\n" << run.out;

    // Each guarded allocation is one mapping, released by one munmap. Arming
    // a failure of mmap restarts its count.
    const bool mmap_failed = p.name == "mmap";
    const unsigned long mapped = std::stoul(run.line("calls", 2)["calls"]) +
                                 (mmap_failed ? std::stoul(run.line("calls", 0)["calls"]) - 1 : 0);
    EXPECT_EQ(mapped, std::stoul(run.line("calls", 3)["calls"])) << "mappings left behind";

    const auto fds_before = fd_set(run.line("fds", 0)), fds_after = fd_set(run.line("fds", 1));
    std::set<std::string> added;
    for (const auto &fd : fds_after)
        if (!fds_before.count(fd))
            added.insert(fd);
    EXPECT_TRUE(added.empty()) << "descriptors left open: " << run.line("fds", 1)["fds"];

    for (std::istringstream names(run.line("dir")["names"]); !names.eof();) {
        std::string name;
        std::getline(names, name, ',');
        EXPECT_EQ(name.rfind(".Sone.9.tmp-", 0), std::string::npos) << "temporary file left: " << name;
    }
}

// The calls a run reached, as "open 6, read 6, ...": what shows in the log
// that each point's failures hit the calls it names.
std::string reached(const std::map<std::string, unsigned long> &counted)
{
    std::string text;
    for (const auto &p : points)
        if (counted.at(p.name) != 0)
            text += (text.empty() ? "" : ", ") + p.name + " " + std::to_string(counted.at(p.name));
    return text.empty() ? "none" : text;
}

TEST(FaultSweep, EveryFailingCallOfEveryExportLeavesTheVaultWholeAndNothingBehind)
{
    const World w;
    unsigned long total = 0;
    std::map<std::string, unsigned long> reached_by_any;
    for (const auto &s : scenarios(w)) {
        unsigned long injected = 0;
        const auto counted = count_calls(w, s);
        for (const auto &row : s.allowed) {
            const auto found = counted.find(row.first);
            EXPECT_TRUE(found != counted.end() && found->second > 0)
                << s.name << ": outcomes are listed for " << row.first << ", a call it never makes";
        }
        for (const auto &p : points) {
            reached_by_any[p.name] += counted.at(p.name);
            const unsigned long calls = counted.at(p.name);
            for (unsigned long nth = 1; nth <= calls; ++nth) {
                if (!sampled(nth, calls))
                    continue;
                SCOPED_TRACE(std::string(s.name) + ": call " + std::to_string(nth) + " of " + std::to_string(calls) +
                             " to " + p.name + " fails with " + p.error);
                fail_once(w, s, p, nth);
                ++injected;
                if (HasFatalFailure())
                    return;
            }
        }
        std::cout << "fault sweep: " << s.name << ": calls reached: " << reached(counted) << "; " << injected
                  << " injected failures\n";
        total += injected;
    }
    for (const auto &p : points)
        EXPECT_GT(reached_by_any[p.name], 0u) << p.name << " is listed, but no export calls it";
    std::cout << "fault sweep: " << total << " injected failures in all\n";
    EXPECT_GT(total, 0u);
}


// The process is killed (SIGKILL, as by a power cut) right before the nth
// call of a point during a flush or a migration. Afterwards the Vault holds the old or
// the new record, never a fresh one; a leftover temporary file is allowed.
struct CrashCase {
    const char *name;
    Disk disk;
    Lines setup, call;
    // Checks the files the killed process left and that the Vault loads.
    std::function<void(const Device &)> check;
};

constexpr int killed_status = 128 + 9;

Lines migration_run(const World &w)
{
    return {"compat-is-new", "compat-open", "compat-load", "compat-flush:" + hex(w.before), "compat-close"};
}

std::vector<CrashCase> crash_cases(const World &w)
{
    // A crash may leave the new file of the replacement it cut short; the
    // next flush that writes removes it.
    const auto next_flush_clears_leftovers = [&w](const Device &device) {
        const auto run = device.probe({"init", "deactivate", w.activate(), "flush", "free", "dir:/.system_info"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("flush").number("rc"), 1);
        EXPECT_EQ(run.line("dir")["names"], "Sone.9") << "no temporary file left after the next flush";
    };
    const auto flush_check = [&w, next_flush_clears_leftovers](const Device &device) {
        const auto file = harness::read_file(device.vault_path());
        EXPECT_TRUE(holds(device, file, w.before) || holds(device, file, w.after)) << "Sone.9 is not a whole Vault";
        const auto run = device.probe({"init", "show", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("init").number("error"), 0);
        EXPECT_EQ(run.line("show")["box_sk"], peer::field(w.before, oracle::box_sk_at, 32)) << "a fresh record";
        const std::string uuid = run.line("show")["uuid"];
        EXPECT_TRUE(uuid == std::string(32, '0') || uuid == hex(peer::uuid_bytes(w.uuid))) << uuid;
        EXPECT_FALSE(fs::exists(device.set_aside_path()));
        next_flush_clears_leftovers(device);
    };
    const auto migration_check = [&w, next_flush_clears_leftovers](const Device &device) {
        const auto file = harness::read_file(device.vault_path());
        const bool old = file == migration::legacy_file(device.id, w.before);
        EXPECT_TRUE(old || file == migration::current_file(device.id, w.before)) << "Sone.9 is not a whole Vault";
        // The upgrade tool runs again at the next start while the Vault is old.
        if (old) {
            const auto again = device.probe(migration_run(w));
            ASSERT_EQ(again.status, 0) << again.err;
            EXPECT_EQ(again.line("compat-flush").number("rc"), 1);
        }
        const auto run = device.probe({"init", "show", "free"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.line("init").number("error"), 0);
        migration::expect_keys_of(run.line("show"), w.before);
        EXPECT_FALSE(fs::exists(device.set_aside_path()));
        next_flush_clears_leftovers(device);
    };
    return {
        {"a flush", Disk::current_before, {"init", w.activate()}, {"flush"}, flush_check},
        {"a migration", Disk::legacy_before, {}, migration_run(w), migration_check},
    };
}

TEST(CrashSweep, ProcessKilledAtEveryCallOfAFlushOrMigrationLeavesTheOldOrNewRecord)
{
    const World w;
    unsigned long total = 0;
    for (const auto &c : crash_cases(w)) {
        unsigned long crashes = 0;
        const auto counted = count_calls(w, {c.name, c.disk, c.setup, c.call, {}, nullptr, {}});
        for (const auto &p : points) {
            const unsigned long calls = counted.at(p.name);
            for (unsigned long nth = 1; nth <= calls; ++nth) {
                if (!sampled(nth, calls))
                    continue;
                SCOPED_TRACE(std::string(c.name) + ": killed at call " + std::to_string(nth) + " of " +
                             std::to_string(calls) + " to " + p.name);
                const FaultingDevice device(w, c.disk);
                const auto run = device.probe(joined({c.setup, {p.arm(nth, "KILL")}, c.call}));
                ASSERT_EQ(run.status, killed_status) << run.out << run.err;
                c.check(device);
                ++crashes;
                if (HasFatalFailure())
                    return;
            }
        }
        std::cout << "crash sweep: " << c.name << ": calls reached: " << reached(counted) << "; " << crashes
                  << " kills\n";
        total += crashes;
    }
    EXPECT_GT(total, 0u);
}

}  // namespace
