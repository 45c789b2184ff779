// SPDX-License-Identifier: ISC
// The tarvpki subcommands. Each takes its parsed command line and gives the
// exit status, having printed its one line on stderr when it failed.
#pragma once

#include "cli.h"

namespace tarvpki_cli {

// On the device's Vault (device_commands.cpp, recover.cpp).
int run_status(const Args &args);
int run_activate(const Args &args);
int run_deactivate(const Args &args);
int run_seal(const Args &args);
int run_open(const Args &args);
int run_migrate(const Args &args);
int run_recover(const Args &args);
int run_reset(const Args &args);

// Without the Vault (peer_commands.cpp).
int run_peer_keygen(const Args &args);
int run_peer_seal(const Args &args);
int run_peer_open(const Args &args);
int run_z85_encode(const Args &args);
int run_z85_decode(const Args &args);

}  // namespace tarvpki_cli
