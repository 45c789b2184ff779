// SPDX-License-Identifier: ISC
// The schedule explorer: two real processes in one simulated device, each a
// sequence of library calls (run by the probe) or a tool, ordered through the
// rendezvous preload so that one process runs at a time, from one point
// where another process could act to the next. Every order of those steps is
// run, each from a freshly planted Vault folder, and at its end the library's
// own trust test says which identity every file holds.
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

struct Process {
    std::string title;              // what it does, for the report
    std::vector<std::string> argv;  // the program and its arguments
    // A tool is stopped before main as well, and an identity it leaves in
    // the folder counts as stored once it exits 0. A probe run reports its
    // stores itself (its flushes that returned 1).
    bool tool = false;
};
// The probe running these commands.
Process library_calls(const std::string &title, const std::vector<std::string> &commands);
// An installed program (a tool) with its arguments.
Process tool(const std::string &title, const std::vector<std::string> &argv);

// A Vault folder to start from: files sealed as the device would have them.
enum class Seal {
    current,       // a fresh record under the current derivation
    enrolled,      // an activated record under the current derivation
    legacy,        // an activated record under the legacy derivation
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

struct Outcome {
    unsigned schedules = 0;
    unsigned losing = 0;
    bool bounded = false;  // stopped before every schedule ran
    std::set<std::string> points;  // every rendezvous some process stood at
    std::string report;  // one line of counts, then every losing schedule step by step
};

// Runs every schedule of a and b from the start folder.
Outcome explore(const Process &a, const Process &b, const Start &start);

}  // namespace explorer
