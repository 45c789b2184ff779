// SPDX-License-Identifier: ISC
// What status shows of the Vault folder, in text and in JSON, from a look
// (folder_look.h) that changed nothing; the commands that changed the Vault
// print the same afterwards.
#pragma once

#include "cli.h"

#include "folder_look.h"

#include "vault/folder.h"

#include <string>

namespace tarvpki_cli {

// What status prints for a look: lines of "label: words", or the one JSON
// line of tarvpki-status.schema.json; keys in hex with `hex`, else Z85.
std::string status_text(const tarvpki_tools::FolderLook &look, bool hex);
std::string status_json(const tarvpki_tools::FolderLook &look, bool hex);

// Looks at the folder with the keys and prints what status prints (--json
// and --hex as `args` asks); the look, its lock let go.
tarvpki_tools::FolderLook print_folder(const Args &args, tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys);
// The same with the device's keys, derived here, for a command that changed
// the Vault (nothing is printed when they cannot be derived now).
void print_folder(const Args &args);

}  // namespace tarvpki_cli
