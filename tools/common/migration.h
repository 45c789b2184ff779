// SPDX-License-Identifier: ISC
// The Vault migration as the project's commands run it: tarvpki-migrate and
// the tarvpki command's migrate subcommand. Built on the public header only.
#pragma once

#include "vault_folder.h"

#include <string>

namespace tarvpki_tools {

// Where the Vault file of the device lies.
inline constexpr const char *vault_file = "/.system_info/Sone.9";
// Where a Vault that tarvpki_init could not trust was set aside.
inline constexpr const char *set_aside_file = "/.system_info/Sone.8";

// True only when the file is certainly missing (lstat fails with ENOENT);
// anything else, a folder that cannot be searched say, counts as present.
bool path_absent(const char *path);

// What the Vault file is, found without changing it.
enum class VaultState {
    absent,        // no Vault file: nothing to migrate
    current,       // opens under the current key derivation
    legacy,        // opens under the legacy key derivation: needs migrating
    unreadable,    // opens under neither
    not_regular,   // a link, FIFO, directory, device...: never opened, not even by the library
    inaccessible,  // this user may not read it (permission denied): it was not tried
};

// Looks at the path first, not following a link: anything but a regular
// file is not_regular and is never opened. Then asks the library whether the
// Vault is one that tarvpki_init loads as it is (it opens under the current
// derivation and its key pairs match) and, if not, reads it under the legacy
// one into guarded memory that is wiped at once. A file this user may not
// open is inaccessible, and the library is not asked. The file is left as it
// is; the library may log why a read failed. Takes no lock.
VaultState vault_state();

// The words for the Vault path when it is not_regular: "/.system_info/Sone.9
// is a FIFO".
std::string not_regular_words();

struct Migration {
    bool ok;              // the Vault is current now, or there is none
    std::string message;  // one line for the user: what was done or what failed
    bool denied = false;  // it failed because this user may not read the Vault
};

// What `--check` reports: the exit status (0 current or absent, 1 needs
// migrating, 2 opens under neither or is no regular file, 77 may not be
// read) and one line saying so. Changes nothing.
struct Check {
    int status;
    std::string message;
};
Check check_vault();

// Runs the migration in the library's order: is_new_vault, and only when
// that gives 0, vault_open, legacy_load_vault into a 496-byte guarded buffer,
// new_vault_flush of the same buffer, and vault_close, which runs whether the
// load and flush worked or not. The record buffer is wiped before returning.
// With no Vault file, or one that is no regular file, nothing of the library
// is called. The flush examines what is at the Vault path under the
// library's lock and never replaces another identity: when it fails and the
// path no longer holds the file that was read, another process replaced it
// meanwhile, and the message names VAULT_E_CONFLICT (68).
Migration migrate_vault();

}  // namespace tarvpki_tools
