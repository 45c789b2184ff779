// SPDX-License-Identifier: ISC
// The power-cut explorer. Each operation that writes the Vault folder runs
// once in the simulated device under the tracing preload, which records its
// file system calls in order. Replaying them on a model of the disk gives
// every state the folder can be in after a power cut at any point:
//  - directory operations (a file made, renamed, linked or removed) reach the
//    disk in order: those before the last fsync of the folder are there, and
//    of the later ones any prefix;
//  - a file's data is durable once it was fsynced after its last write;
//    before that the file may hold what its last fsync left (nothing for a
//    new file), nothing, the first half of its data, or all of it.
// The states are finite because only the points between two calls matter
// (a cut inside a call is a cut before or after it, but for the partial
// data above), and each unsynced file has those four contents at most;
// equal states count once.
//
// Each state is put into the folder of a device that then boots: a process
// runs tarvpki_init and tarvpki_free. The library's own trust test then says
// which identity every file holds. Nothing may be lost: every identity, and
// every untrusted file, that was in the folder before the operation must be
// whole in some file; and once the operation reported success (a flush that
// returned 1, a tool that exited 0), every record it left in the folder,
// under the key derivation it left it in, and the one it left at Sone.9 is
// the one the boot opens.
#include "harness.h"
#include "migration_fixtures.h"
#include "oracle.h"
#include "peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

namespace {

namespace fs = std::filesystem;
using harness::Bytes;
using harness::Device;
using harness::hex;

constexpr unsigned devices = 2;  // states booted side by side (ctest runs the operations side by side too)
constexpr const char *uuid = "3d5f0c8a-7b2e-4f19-a6c4-e0b1d2f3a4b5";
constexpr int rename_exchange = 2;  // renameat2's RENAME_EXCHANGE

// A file the folder holds, by name; a folder is not a file.
struct Entry {
    std::string name;
    Bytes bytes;
    bool folder = false;
    auto operator<=>(const Entry &) const = default;
};
using Folder = std::vector<Entry>;  // sorted by name

// ---------------------------------------------------------------- the model

struct Inode {
    Bytes data;    // what the file holds now
    Bytes synced;  // what its last fsync made durable
    bool folder = false;
};

struct DirOp {
    enum Kind { create, rename, exchange, unlink, link } kind;
    std::string from, to;
    std::size_t inode = 0;  // create
};

using Names = std::map<std::string, std::size_t>;  // name -> inode

void make_op(Names &names, const DirOp &op)
{
    switch (op.kind) {
    case DirOp::create:
        names[op.to] = op.inode;
        break;
    case DirOp::rename:
        // Two names of one file: rename does nothing.
        if (names.count(op.to) == 0 || names[op.to] != names.at(op.from)) {
            names[op.to] = names.at(op.from);
            names.erase(op.from);
        }
        break;
    case DirOp::exchange:
        std::swap(names.at(op.from), names.at(op.to));
        break;
    case DirOp::unlink:
        names.erase(op.from);
        break;
    case DirOp::link:
        names[op.to] = names.at(op.from);
        break;
    }
}

// The disk as the trace left it after one call.
struct Moment {
    std::size_t dir_ops = 0;      // directory operations made so far
    std::size_t durable_ops = 0;  // of them, those the last folder fsync covered
    std::vector<Inode> inodes;
    bool promised = false;        // the operation has reported success
};

struct Replay {
    Names initial;
    std::vector<DirOp> dir_ops;
    std::vector<Moment> moments;  // moments[0]: before the first call
    Names end;                    // the names after the last call
    std::size_t calls = 0;
};

std::vector<std::string> words_of(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Replays the trace on the model; the lines it cannot replay fail the test.
Replay replay(const Folder &before, const std::string &trace, const std::vector<std::string> &successes)
{
    Replay r;
    Moment now;
    for (const Entry &entry : before) {
        r.initial[entry.name] = now.inodes.size();
        now.inodes.push_back({entry.bytes, entry.bytes, entry.folder});
    }
    Names names = r.initial;
    std::map<int, std::size_t> files;  // descriptor -> inode; the folder's are not kept
    r.moments.push_back(now);
    const auto add_op = [&](DirOp op) {
        make_op(names, op);
        r.dir_ops.push_back(std::move(op));
        now.dir_ops = r.dir_ops.size();
    };
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> w = words_of(line);
        if (w.empty())
            continue;
        const std::string &call = w[0];
        if (call == "open") {
            const int flags = static_cast<int>(std::stoul(w[2], nullptr, 16));
            const int fd = std::stoi(w[3]);
            if (w[1] == ".")
                continue;
            const bool made = names.count(w[1]) == 0;
            EXPECT_EQ(made, w[4] == "1") << "the model and the disk disagree on " << line;
            if (made) {
                now.inodes.push_back({});
                add_op(DirOp{DirOp::create, "", w[1], now.inodes.size() - 1});
            } else if ((flags & O_TRUNC) != 0) {
                now.inodes[names.at(w[1])].data.clear();
            }
            files[fd] = names.at(w[1]);
        } else if (call == "write") {
            const auto file = files.find(std::stoi(w[1]));
            if (file == files.end())
                continue;
            const std::size_t at = std::stoul(w[2]);
            const Bytes bytes = harness::unhex(w[3]);
            Bytes &data = now.inodes[file->second].data;
            data.resize(std::max(data.size(), at + bytes.size()));
            std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (call == "truncate") {
            if (const auto file = files.find(std::stoi(w[1])); file != files.end())
                now.inodes[file->second].data.resize(std::stoul(w[2]));
        } else if (call == "fsync") {
            if (const auto file = files.find(std::stoi(w[1])); file != files.end())
                now.inodes[file->second].synced = now.inodes[file->second].data;
            else
                now.durable_ops = now.dir_ops;
        } else if (call == "close") {
            files.erase(std::stoi(w[1]));
        } else if (call == "rename") {
            const int flags = static_cast<int>(std::stoul(w[3], nullptr, 16));
            add_op(DirOp{(flags & rename_exchange) != 0 ? DirOp::exchange : DirOp::rename, w[1], w[2]});
        } else if (call == "unlink") {
            add_op(DirOp{DirOp::unlink, w[1], ""});
        } else if (call == "link") {
            add_op(DirOp{DirOp::link, w[1], w[2]});
        } else if (call == "mkdir") {
            now.inodes.push_back({{}, {}, true});
            add_op(DirOp{DirOp::create, "", w[1], now.inodes.size() - 1});
        } else if (call == "note") {
            --r.calls;
            const std::string text = line.substr(5);
            for (const std::string &success : successes)
                if (text.rfind(success, 0) == 0)
                    now.promised = true;
        } else if (call != "owner") {
            ADD_FAILURE() << "the model cannot replay: " << line;
        }
        ++r.calls;
        r.moments.push_back(now);
    }
    r.end = names;
    return r;
}

// The folder as the replay leaves it with no cut.
Folder modelled_end(const Replay &r)
{
    Folder folder;
    for (const auto &[name, inode] : r.end)
        folder.push_back({name, r.moments.back().inodes[inode].data, r.moments.back().inodes[inode].folder});
    return folder;
}

// What an inode may hold after a cut at this moment.
std::vector<Bytes> contents(const Inode &inode)
{
    if (inode.folder || inode.data == inode.synced)
        return {inode.data};
    std::vector<Bytes> may = {inode.synced, {}, Bytes(inode.data.begin(), inode.data.begin() +
                                                          static_cast<std::ptrdiff_t>(inode.data.size() / 2)),
                              inode.data};
    std::sort(may.begin(), may.end());
    may.erase(std::unique(may.begin(), may.end()), may.end());
    return may;
}

// Every state a cut can leave, each with whether a cut after the reported
// success can leave it.
std::map<Folder, bool> states(const Replay &r)
{
    std::map<Folder, bool> found;
    for (const Moment &m : r.moments) {
        for (std::size_t reached = m.durable_ops; reached <= m.dir_ops; ++reached) {
            Names names = r.initial;
            for (std::size_t op = 0; op < reached; ++op)
                make_op(names, r.dir_ops[op]);
            // One choice of content per file (two names of one file share it).
            std::vector<std::size_t> inodes;
            for (const auto &[name, inode] : names)
                if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end())
                    inodes.push_back(inode);
            std::vector<std::vector<Bytes>> choices;
            for (const std::size_t inode : inodes)
                choices.push_back(contents(m.inodes[inode]));
            std::vector<std::size_t> pick(inodes.size(), 0);
            for (;;) {
                Folder folder;
                for (const auto &[name, inode] : names) {
                    const std::size_t at = static_cast<std::size_t>(
                        std::find(inodes.begin(), inodes.end(), inode) - inodes.begin());
                    folder.push_back({name, choices[at][pick[at]], m.inodes[inode].folder});
                }
                found[folder] = found[folder] || m.promised;
                std::size_t digit = 0;
                while (digit < pick.size() && ++pick[digit] == choices[digit].size())
                    pick[digit++] = 0;
                if (digit == pick.size())
                    break;
            }
        }
    }
    return found;
}

// ---------------------------------------------------------------- the device

std::string quoted(const std::string &word) { return "'" + word + "'"; }

// The folder of the device as it is on the disk now.
Folder on_disk(const Device &device)
{
    Folder folder;
    for (const auto &entry : fs::directory_iterator(device.state())) {
        const bool is_folder = entry.is_directory();
        folder.push_back({entry.path().filename().string(),
                          is_folder ? Bytes{} : harness::read_file(entry.path().string()).value_or(Bytes{}), is_folder});
    }
    std::sort(folder.begin(), folder.end());
    return folder;
}

std::string names_and_sizes(const Folder &folder)
{
    std::string text;
    for (const Entry &entry : folder)
        text += " " + entry.name + (entry.folder ? "/" : " (" + std::to_string(entry.bytes.size()) + " bytes)");
    return text;
}

void put(const Device &device, const Folder &folder)
{
    for (const auto &entry : fs::directory_iterator(device.state()))
        fs::remove_all(entry.path());
    for (const Entry &entry : folder) {
        const std::string path = device.state() + "/" + entry.name;
        if (entry.folder)
            fs::create_directory(path);
        else
            harness::write_file(path, entry.bytes, 0600);
    }
}

// What the library says the files of the folder hold.
struct Verdict {
    std::set<std::string> ids;       // box_pk of every trusted record
    std::set<std::string> records;   // derivation, id and hash of every trusted record
    std::set<std::string> untrusted; // hash of every other file
    std::string vault;               // the record at Sone.9 as records names it; empty for none
    std::string text;                // one line per file
};

Verdict verdict(const harness::Result &run, const std::string &label)
{
    Verdict v;
    for (const harness::Line &line : run.lines) {
        if (line.name != label)
            continue;
        const std::string &kind = line["kind"];
        v.text += "    " + line["name"] + ": " + kind;
        if (kind == "current" || kind == "legacy") {
            v.ids.insert(line["id"]);
            const std::string record = kind + "/" + line["id"] + "/" + line["record"];
            v.records.insert(record);
            if (line["name"] == "Sone.9")
                v.vault = record;
            v.text += " identity " + line["id"].substr(0, 16) + " record " + line["record"].substr(0, 8);
        } else if (kind == "untrusted") {
            v.untrusted.insert(line["hash"]);
            v.text += " " + line["size"] + " bytes " + line["hash"].substr(0, 8);
        }
        v.text += "\n";
    }
    return v;
}

// "derivation/id/hash" with the id and hash cut short, for a report.
std::string shown(const std::string &record)
{
    const std::size_t id = record.find('/') + 1, hash = record.rfind('/') + 1;
    return record.substr(0, id) + record.substr(id, 16) + "/" + record.substr(hash, 8);
}

std::string judge_command(const std::string &label)
{
    return quoted(TARVPKI_JUDGE_BIN) + " /.system_info " + label;
}

// The folder as it is in the device, judged.
Verdict judged(const Device &device)
{
    const auto run = device.run({"/bin/sh", "-c", judge_command("now")});
    EXPECT_EQ(run.status, 0) << run.err;
    return verdict(run, "now");
}

// ------------------------------------------------------------ the operations

struct Operation {
    std::string name;
    Folder before;
    std::vector<std::string> argv;       // run in the device under the trace
    std::vector<std::string> successes;  // trace notes that report success
    bool success_on_exit = false;        // a tool: its exit status 0 does
};

harness::Identity device_id() { return {}; }

Bytes current(const Bytes &record) { return migration::current_file(device_id(), record); }
Bytes legacy(const Bytes &record) { return migration::legacy_file(device_id(), record); }

std::vector<std::string> probe(std::vector<std::string> commands)
{
    commands.insert(commands.begin(), Device::probe_path());
    return commands;
}

Bytes garbage(std::size_t size)
{
    Bytes bytes(size);
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

std::vector<Operation> operations()
{
    const peer::Peer peer = peer::make_peer();
    const std::string activate = peer::activate(uuid, peer);
    const Bytes record = oracle::fresh_record(), other = oracle::fresh_record();
    const std::string text = "an operator's copy of the folder\n";
    const std::vector<std::string> flushed = {"flush@0 rc=1"};
    const std::string tarvpki = harness::installed_program("tarvpki");
    return {
        {"flush_of_an_enrollment", {{"Sone.9", current(record)}, {"Sone.9.202412241530", Bytes(text.begin(), text.end())}},
         probe({"init", activate, "flush", "free"}), flushed},
        {"flush_at_first_use", {}, probe({"init", "flush", "free"}), flushed},
        {"free_of_an_enrollment", {{"Sone.9", current(record)}}, probe({"init", activate, "free"}), {}},
        {"set_aside_of_an_untrusted_file_and_fresh_flush", {{"Sone.9", garbage(512)}},
         probe({"init", "flush", "free"}), flushed},
        {"set_aside_of_a_legacy_vault_and_fresh_flush", {{"Sone.9", legacy(record)}},
         probe({"init", "flush", "free"}), flushed},
        {"set_aside_beside_an_earlier_one", {{"Sone.8", legacy(other)}, {"Sone.9", garbage(100)}},
         probe({"init", "flush", "free"}), flushed},
        {"migration_exports",
         {{"Sone.9", legacy(record)}},
         probe({"compat-is-new", "compat-open", "compat-load", "compat-flush:" + hex(record), "compat-close"}),
         {"compat-flush@0 rc=1"}},
        {"recover_by_moves", {{"Sone.8", current(record)}, {"Sone.9", current(other)}}, {tarvpki, "recover"}, {}, true},
        {"recover_and_migrate", {{"Sone.8", legacy(record)}, {"Sone.9", current(other)}}, {tarvpki, "recover"}, {}, true},
        {"tarvpki_migrate", {{"Sone.9", legacy(record)}}, {harness::installed_program("tarvpki-migrate")}, {}, true},
    };
}

// gtest shows a parameter by its name, not its bytes.
void PrintTo(const Operation &op, std::ostream *out) { *out << op.name; }

class PowerCut : public ::testing::TestWithParam<Operation> {};

TEST_P(PowerCut, LosesNoIdentityAndNoFile)
{
    const Operation &op = GetParam();

    // The operation, traced, and what it leaves when no cut comes.
    Device traced;
    put(traced, op.before);
    const Verdict before = judged(traced);
    const std::string trace_path = traced.root() + "/trace";
    traced.preloads.push_back(TARVPKI_TRACE_PRELOAD);
    traced.environment.push_back("TARVTRACE_LOG=" + trace_path);
    const auto run = traced.run(op.argv);
    traced.preloads.clear();
    traced.environment.clear();
    ASSERT_TRUE(op.success_on_exit || run.status == 0) << run.out << run.err;
    std::string trace;
    if (const auto bytes = harness::read_file(trace_path))
        trace.assign(bytes->begin(), bytes->end());
    if (op.success_on_exit && run.status == 0)
        trace += "note exit\n";
    std::vector<std::string> successes = op.successes;
    if (op.success_on_exit)
        successes.push_back("exit");
    const Verdict after = judged(traced);

    // A call the preload missed would make the model wrong: with no cut, the
    // replay must end where the disk did.
    const Replay r = replay(op.before, trace, successes);
    ASSERT_TRUE(modelled_end(r) == on_disk(traced))
        << "the replay ends with" << names_and_sizes(modelled_end(r)) << "\nthe disk with" << names_and_sizes(on_disk(traced))
        << "\ntrace:\n" << trace;
    const std::map<Folder, bool> found = states(r);
    const std::vector<std::pair<Folder, bool>> all(found.begin(), found.end());

    // Boot every state, a few devices side by side.
    std::vector<std::string> losses(all.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned n = 0; n < devices; ++n)
        workers.emplace_back([&] {
            Device device;
            for (std::size_t at; (at = next++) < all.size();) {
                const auto &[state, promised] = all[at];
                put(device, state);
                const auto boot = device.run({"/bin/sh", "-c",
                                              judge_command("cut") + " && " + quoted(Device::probe_path()) +
                                                  " init free && " + judge_command("boot")});
                std::string lost;
                const Verdict cut = verdict(boot, "cut"), booted = verdict(boot, "boot");
                if (boot.status != 0)
                    lost += "  the boot failed: " + boot.err;
                for (const std::string &id : before.ids)
                    if (booted.ids.count(id) == 0)
                        lost += "  lost the identity " + id.substr(0, 16) + " that was in the folder before\n";
                for (const std::string &hash : before.untrusted)
                    if (booted.untrusted.count(hash) == 0)
                        lost += "  lost the file " + hash.substr(0, 8) + " that was in the folder before\n";
                if (promised) {
                    for (const std::string &record : after.records)
                        if (booted.records.count(record) == 0)
                            lost += "  lost the record " + shown(record) + " the operation reported stored\n";
                    if (booted.vault != after.vault)
                        lost += "  Sone.9 holds " + (booted.vault.empty() ? "no record" : shown(booted.vault)) +
                                ", not the record " + shown(after.vault) + " the operation left there\n";
                }
                if (!lost.empty())
                    losses[at] = lost + "  the folder at the cut" + (promised ? " (after the success)" : "") +
                                 ":\n" + cut.text + "  after the boot:\n" + booted.text;
            }
        });
    for (std::thread &worker : workers)
        worker.join();

    std::size_t losing = 0;
    std::string report;
    for (const std::string &loss : losses)
        if (!loss.empty()) {
            ++losing;
            report += "state " + std::to_string(losing) + ":\n" + loss;
        }
    std::cout << "power-cut explorer: " << op.name << ": " << r.calls << " calls, " << all.size()
              << " states, " << losing << " losing\n";
    std::cout << "  before:\n" << before.text << "  after the operation:\n" << after.text;
    EXPECT_EQ(losing, 0u) << report;
    EXPECT_GT(all.size(), 1u) << "the trace holds no call that writes the folder:\n" << trace;
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerCut, ::testing::ValuesIn(operations()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
