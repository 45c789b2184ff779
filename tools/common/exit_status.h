// SPDX-License-Identifier: ISC
// The exit statuses of the project's commands, one rule for both (64, 65
// and 77 as in sysexits.h). tarvpki-migrate --check keeps statuses of its
// own, which boot units rely on (see tarvpki-migrate(8)).
#pragma once

namespace tarvpki_tools {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;   // the operation was tried and failed
inline constexpr int exit_vault = 2;    // the Vault's state stops the command: not activated,
                                        // already activated, legacy, opens under neither, ...
inline constexpr int exit_usage = 64;   // the command line cannot be understood
inline constexpr int exit_data = 65;    // an argument or the input is malformed or unfit
inline constexpr int exit_denied = 77;  // this user may not use the Vault (not root)

// tarvpki-migrate --check's statuses, beside exit_denied and exit_usage.
inline constexpr int check_nothing_to_migrate = 0;   // the Vault is current, or there is none
inline constexpr int check_needs_migrating = 1;      // it opens under the legacy key derivation, or
                                                     // that cannot be told now (the line says why)
inline constexpr int check_opens_under_neither = 2;  // it opens under neither, or is no regular file

}  // namespace tarvpki_tools
