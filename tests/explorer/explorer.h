// SPDX-License-Identifier: ISC
// The schedule explorer: two or three real processes in one simulated
// device, each a sequence of library calls (run by the probe) or a tool,
// ordered through the rendezvous preload so that one process runs at a time,
// from one point where another process could act to the next. Every order of
// those steps is run (or, within a budget, those with the fewest
// preemptions), each from a freshly planted Vault folder, and at its end the
// library's own trust test says which identity every file holds.
//
// The points are the lock acquisitions and the migration's two unlocked
// reads (see rendezvous.c), so a step is one locked section and whatever
// the process does after it without the lock. What a process does without
// the lock is thus explored only as happening right after its previous
// step: code that writes the folder unlocked in two calls is never split
// between them. The store and the tools do every change under the lock,
// where that is exact.
#pragma once

#include "harness.h"
#include "peer.h"

#include <set>
#include <string>
#include <vector>

namespace explorer {

using harness::Bytes;

// The Vault key under both derivations and the nonce of the simulated
// device, derived by the library itself inside the device.
struct Keys {
    Bytes current, legacy, nonce;
};
const Keys &device_keys();
// What the explorer program prints when run as `--derive-keys` in the device.
int print_device_keys();

// The peer every enrolled Vault of a start folder is enrolled with, and the
// one the processes enroll with: the explorer holds its secret keys, so it
// can tell which identity sealed a message.
const peer::Peer &the_peer();

// What the explorer asks of a process beyond the verdict on every schedule
// (no identity or file lost).
enum class Role : unsigned char {
    probe,  // library calls: its flushes that returned 1 say what it stored
    tool,   // a command: an identity it leaves in the folder counts as stored once it exits 0
    look,   // a command that only looks: each of its steps leaves the folder byte for byte and name for
            // name as it was (owners, modes and inodes too), and it writes nothing to syslog
};
// What a command shows of the device's identity. The identity shown must be
// the one Sone.9 held before the step that brought the command to its last
// load (in which it examined the Vault) and before the load itself; for a
// look without a load, before its last step: never another, and never none.
enum class Shows : unsigned char {
    nothing,
    status,   // status --json --hex: the box_pk it prints, if any
    sealing,  // seal: it reads the explorer's message (the file is appended to argv) and, on exit 0, its
              // output is that message sealed by the identity it used, to the peer
    opening,  // open: it reads the peer's message to the Vault planted at Sone.9 (the container file is
              // appended to argv) and, on exit 0, prints that message: it used that Vault. Refusing the
              // message as not authenticating (TARVPKI_E_DECRYPT) after it examined that Vault shows
              // another identity as the device's
};

// What a command that exits 0 has done, beyond storing what it wrote.
enum class Promise : unsigned char {
    nothing,
    recovers,  // recover: the identity that left Sone.8 in one of its steps is at Sone.9 after its last
};

struct Process {
    std::string title;              // what it does, for the report
    std::vector<std::string> argv;  // the program and its arguments
    Role role = Role::probe;
    Shows shows = Shows::nothing;
    Promise promise = Promise::nothing;
};
// The probe running these commands.
Process library_calls(const std::string &title, const std::vector<std::string> &commands);
// An installed program (a tool) with its arguments.
Process tool(const std::string &title, const std::vector<std::string> &argv, Shows shows = Shows::nothing,
             Promise promise = Promise::nothing);
// An installed program that only looks.
Process look(const std::string &title, const std::vector<std::string> &argv, Shows shows = Shows::nothing);

// A Vault folder to start from: files sealed as the device would have them.
enum class Seal {
    current,       // a fresh record under the current derivation
    enrolled,      // a record enrolled with the_peer() under the current derivation
    legacy,        // a record enrolled with the_peer() under the legacy derivation
    other_device,  // a record sealed on other hardware: untrusted here
};
struct Planted {
    std::string file;   // name in the Vault folder
    Seal seal;
    std::string label;  // how the report names what it holds
};
struct Start {
    std::string title;
    std::vector<Planted> files;
};

// How far the explorer goes: at most so many schedules, those with the
// fewest preemptions first. A preemption is a schedule's switch away from a
// process that could have gone on; the schedules with none are the orders of
// whole processes, those with one interrupt a process once, and so on. Where
// the budget cuts a case short, every schedule with fewer preemptions than
// the cheapest one left out has run.
struct Bound {
    unsigned schedules = 4000;  // the default: far above what any pair needs
};

struct Outcome {
    unsigned schedules = 0;
    unsigned losing = 0;              // schedules that lost an identity or a file
    unsigned changed_by_look = 0;     // schedules in which a look changed the folder or wrote to syslog
    unsigned presenting_other = 0;    // schedules in which a command showed an identity it had not examined
    unsigned broken_promises = 0;     // schedules in which a command exited 0 without doing what it promises
    bool bounded = false;             // the budget left schedules out
    int complete_preemptions = 0;     // when bounded: every schedule with at most this many preemptions ran
                                      // (-1: not even every one without a preemption)
    unsigned left_out = 0;            // when bounded: the alternatives at choice points not taken
    std::set<std::string> points;     // every rendezvous some process stood at
    std::string report;  // one line of counts, then every faulty schedule step by step
};

// Runs every schedule of the processes (two or three) from the start folder,
// within the budget.
Outcome explore(const std::vector<Process> &processes, const Start &start, Bound bound = {});

}  // namespace explorer
