// SPDX-License-Identifier: ISC
// What the commands advise for the Vault folder as a look found it: the one
// next step, the exit status a command that uses the Vault gives for it, and
// the one short line of such a refusal (the story is status's).
#pragma once

#include "cli.h"

#include "folder_look.h"
#include "migration.h"

#include <string>
#include <string_view>

namespace tarvpki_cli {

// The one next step: the command that helps ("tarvpki migrate"), empty when
// none does (nothing is needed, or something outside the tools must be
// mended first), and what it does or what to do, in words.
struct NextStep {
    std::string command;
    std::string words;
};
NextStep next_step(const tarvpki_tools::FolderLook &look);

// What the lock file is, when the look could not take the lock, in words;
// empty when it was taken.
std::string lock_words(const tarvpki_tools::FolderLook &look);

// The exit status of tarvpki(1)'s rule for a command that finds Sone.9 so:
// 0 current or none, 2 legacy or no Vault the library uses (an operator's
// step helps), 1 it cannot be told now, 77 permission denied.
int vault_status(tarvpki_tools::Verdict verdict);

// How a command that uses Sone.9 as it is stands with the look: exit_ok when
// it may (a current Vault, or none yet), else the exit status of the one
// rule and the one line that says why, with the next step and `more` ("see
// tarvpki status") in its parentheses.
struct Refusal {
    int status = exit_ok;
    std::string line;
};
Refusal refusal(const tarvpki_tools::FolderLook &look, std::string_view more = {});

// The failure for the Vault the folder's look judged (not missing, not
// current): one short line with the library's code and what helps; the
// whole story is tarvpki status's. Its status, as refusal() gives it.
int refuse_vault(const Args &args, const tarvpki_tools::FolderLook &look);

}  // namespace tarvpki_cli
