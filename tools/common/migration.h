// SPDX-License-Identifier: ISC
// The Vault migration as the project's commands run it: tarvpki-migrate and
// the tarvpki command's migrate subcommand. Built on the public header only.
#pragma once

namespace tarvpki_tools {

// Where the Vault file of the device lies.
inline constexpr const char *vault_file = "/.system_info/Sone.9";
// Where a Vault that tarvpki_init could not trust was set aside.
inline constexpr const char *set_aside_file = "/.system_info/Sone.8";

// True only when the file is certainly missing (stat fails with ENOENT);
// anything else, a folder that cannot be searched say, counts as present.
bool path_absent(const char *path);

// What the Vault file is, found without changing it.
enum class VaultState {
    absent,      // no Vault file: nothing to migrate
    current,     // opens under the current key derivation
    legacy,      // opens under the legacy key derivation: needs migrating
    unreadable,    // opens under neither
    inaccessible,  // this user may not read it (permission denied): it was not tried
};

// Asks the library whether the Vault is one that tarvpki_init loads as it is
// (it opens under the current derivation and its key pairs match) and, if
// not, reads it under the legacy one into a buffer that is wiped at once.
// A file this user may not open is inaccessible, and the library is not asked.
// The file is left as it is; the library may log why a read failed.
VaultState vault_state();

struct Migration {
    bool ok;              // the Vault is current now, or there is none
    const char *message;  // one line for the user: what was done or what failed
    bool denied = false;  // it failed because this user may not read the Vault
};

// What `--check` reports: the exit status (0 current or absent, 1 needs
// migrating, 2 opens under neither, 77 may not be read) and one line saying
// so. Changes nothing.
struct Check {
    int status;
    const char *message;
};
Check check_vault();

// Runs the migration in the library's order: is_new_vault, and only when
// that gives 0, vault_open, legacy_vault_load into a 496-byte buffer,
// new_vault_flush of the same buffer, and vault_close, which runs whether the
// load and flush worked or not. The record buffer is wiped before returning.
// With no Vault file at all nothing of the library is called.
Migration migrate_vault();

}  // namespace tarvpki_tools
