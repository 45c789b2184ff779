// SPDX-License-Identifier: ISC
// The advice for the Vault folder as a look found it.
#include "advice.h"
#include "vault_access.h"

#include "device_keys.h"
#include "errors.h"

#include <tarvpki.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/stat.h>

namespace tarvpki_cli {
namespace {

using tarvpki_tools::FolderLook;
using tarvpki_tools::Verdict;


// Legacy counts with current because both mean the file opened under one of the two key
// derivations, so next_step can offer to recover a Sone.8 of either kind. Missing, untrusted,
// denied and unread all give false.
bool trusted(Verdict verdict) { return verdict == Verdict::current || verdict == Verdict::legacy; }

// What makes the lock file fit again; the library removes nothing itself.
std::string unfit_lock_fix(const struct stat &st)
{
    // Owner and mode belong to the file and not to its name, so chown or chmod on a lock with a
    // second link would also change the file under its other name. Removing the name is the only
    // repair offered for these.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return "as root, rm " + tarvpki_tools::path_in_folder(tarvpki::vault_lock_name) + " (the next load makes a new one)";
    std::string fix = "as root,";
    if (st.st_uid != 0)
        fix += " chown 0:0 " + tarvpki_tools::path_in_folder(tarvpki::vault_lock_name);
    // Only bits beyond the owner's read and write call for chmod: 0644 leaves 0044 and is mended,
    // 0400 leaves nothing and passes. The mask 07777 makes set-id and sticky bits count too. With
    // a foreign owner as well, the text joins both commands with "and".
    if ((st.st_mode & 07777 & ~mode_t{0600}) != 0)
        fix += std::string(st.st_uid != 0 ? " and" : "") + " chmod 0600 " + tarvpki_tools::path_in_folder(tarvpki::vault_lock_name);
    return fix;
}

}  // namespace

std::string lock_words(const FolderLook &look)
{
    // Answered before lock_error is looked at, since without a folder there is no lock file to
    // speak of. Other folder errors go on to the switch.
    if (look.folder_error == ENOENT)
        return "none: there is no folder";
    switch (look.lock_error) {
    case 0:
        return {};
    case ENOENT:
        return "none yet (the first load or store makes it)";
    // The division drops a part of a second: a wait of 2500 ms would read "2 s".
    case EWOULDBLOCK:
        return "held by another process past the " + std::to_string(tarvpki::lock_wait_ms / 1000) +
               " s wait (a service's load or store, or a stopped process): looked without it";
    // Only this case reads look.lock_file; the symbolic link below has fixed words instead.
    case EPERM:
        return "unfit, so every load and store fails until it is mended: " + tarvpki_tools::unfit_lock_why(look.lock_file) +
               " (nothing was removed)";
    case ELOOP:
        return "unfit, so every load and store fails until it is mended: it is a symbolic link (nothing was removed)";
    case EACCES:
        return "cannot be opened: permission denied (tarvpki needs root)";
    default:
        break;
    }
    return std::string("cannot be opened: ") + std::strerror(look.lock_error) + ": looked without it";
}

// The checks go from the outside in (folder, lock, permission, then the two files) and the first
// that applies wins, so a legacy Vault behind an unfit lock is told to mend the lock, not to
// migrate. Changing the order changes the advice. An empty command makes refusal() leave out its
// "next:" part.
NextStep next_step(const FolderLook &look)
{
    if (look.folder_error == ENOENT)
        return {"", std::string("there is no folder ") + tarvpki::vault_folder +
                        ", which the library does not make: no Vault can be stored until the device's image holds "
                        "it"};
    if (look.folder_error != 0)
        return {"", std::string("the folder ") + tarvpki::vault_folder + " cannot be opened (" +
                        std::strerror(look.folder_error) + ")" +
                        (look.folder_error == EACCES ? ": run tarvpki as root" : "")};
    if (look.lock_error == EPERM)
        return {"", "mend the lock file first: " + unfit_lock_fix(look.lock_file)};
    if (look.lock_error == ELOOP)
        return {"", "mend the lock file first: as root, rm " + tarvpki_tools::path_in_folder(tarvpki::vault_lock_name) + " (the link; the next load makes a new one)"};
    const Verdict vault = look.vault.verdict();
    const Verdict aside = look.set_aside.verdict();
    // One denied file is enough, even beside a current Sone.9, because the advice below weighs
    // both verdicts.
    if (look.lock_error == EACCES || vault == Verdict::denied || aside == Verdict::denied)
        return {"", "run tarvpki as root: the Vault's files are root's"};
    const std::string recover_words = "brings back the Vault that waits at Sone.8";
    switch (vault) {
    case Verdict::current:
        // The records are compared only once both files are known to have opened. A Sone.8 with
        // the same identity, or one that did not open, leaves the answer at "none".
        if (trusted(aside) && !look.set_aside.record.same_identity(look.vault.record))
            return {"", "none for Sone.9, which is in use; Sone.8 holds another identity, which tarvpki recover "
                        "would bring back (with --force while Sone.9 is activated)"};
        return {"", "none"};
    case Verdict::legacy:
        return {"tarvpki migrate", "moves the Vault to the current key derivation, with its keys and enrollment"};
    case Verdict::unread:
        return {"", "look again once Sone.9 can be read: nothing tells against it, so nothing should be moved"};
    // These leave the switch to be settled together with Sone.8. Denied has already returned
    // above, so from here Sone.9 is either missing or untrusted.
    case Verdict::missing:
    case Verdict::untrusted:
    case Verdict::denied:
        break;
    }
    // Must come before the activate and reset answers: they start a new Vault, while a Sone.8 that
    // merely could not be read now may still hold the device's own.
    if (aside == Verdict::unread)
        return {"", "look again once Sone.8 can be read: it may hold the device's Vault"};
    if (trusted(aside))
        return {"tarvpki recover", vault == Verdict::missing ? recover_words
                                                            : recover_words + "; Sone.9 opens under neither key "
                                                                              "derivation and is kept beside it"};
    // Sone.8 is missing or untrusted by now, so activating passes over nothing that recover could
    // bring back.
    if (vault == Verdict::missing)
        return {"tarvpki activate", std::string("creates a Vault and enrolls the device") +
                                        (aside == Verdict::untrusted ? " (Sone.8 opens under neither key "
                                                                       "derivation: there is nothing to recover)"
                                                                     : "")};
    // What is left is an untrusted Sone.9 without a usable Sone.8. The words differ because a
    // missing Sone.8 leaves its name free for Sone.9, while an existing one has to be kept as a
    // copy first.
    return {"tarvpki reset --yes",
            std::string(aside == Verdict::missing ? "keeps Sone.9 as Sone.8"
                                                  : "nothing can be recovered; it keeps Sone.8 as a copy and Sone.9 "
                                                    "as Sone.8") +
                ", and starts a fresh Vault with new keys, not activated (the device must be enrolled again)"};
}

int vault_status(Verdict verdict)
{
    // Missing shares exit_ok with current, since a command may start without a Vault. refuse_vault
    // relies on this when it takes exit_ok to mean that nothing stands in the way.
    switch (verdict) {
    case Verdict::missing:
    case Verdict::current:
        return exit_ok;
    case Verdict::legacy:
    case Verdict::untrusted:
        return exit_vault;
    case Verdict::unread:
        return exit_failed;
    case Verdict::denied:
        break;
    }
    return exit_denied;
}

Refusal refusal(const FolderLook &look, std::string_view more)
{
    const NextStep next = next_step(look);
    // For an untrusted Sone.9 beside a Sone.8 that opens, with the usual `more`, this gives "
    // (nothing was changed; next: tarvpki recover; see tarvpki status)". Without a command or
    // `more` only the first part stays.
    const std::string then = " (nothing was changed" +
                             (next.command.empty() ? std::string() : "; next: " + next.command) +
                             (more.empty() ? std::string() : "; " + std::string(more)) + ")";
    if (look.folder_error == ENOENT)
        return {exit_vault, next.words + then};
    // next_step's words already hold the error and the remedy, so neither `then` nor `more` is
    // added.
    if (look.folder_error != 0)
        return {look.folder_error == EACCES ? exit_denied : exit_failed, next.words};
    // Only an unfit lock refuses by itself. One that is merely held (EWOULDBLOCK) goes on to the
    // verdict, so a current Vault then still gives exit_ok.
    if (look.lock_error == EPERM || look.lock_error == ELOOP)
        return {exit_vault, "the Vault's lock " + tarvpki_tools::path_in_folder(tarvpki::vault_lock_name) + " is unfit: " +
                                (look.lock_error == EPERM ? tarvpki_tools::unfit_lock_why(look.lock_file) : "it is a symbolic link") +
                                ", so every load and store fails" + then};
    const tarvpki_tools::Judged &vault = look.vault;
    const int status = vault_status(vault.verdict());
    switch (vault.verdict()) {
    case Verdict::missing:
    case Verdict::current:
        return {};
    case Verdict::legacy:
        return {status, "the Vault opens under the legacy key derivation: run tarvpki migrate first (nothing was changed)"};
    case Verdict::denied:
        return {status, std::string("permission denied reading ") + tarvpki_tools::path_in_folder(tarvpki::vault_name) +
                            ": the Vault is root's (run tarvpki as root; nothing was changed)"};
    case Verdict::untrusted:
        return {status, tarvpki_tools::describe_error(vault.status) + then};
    case Verdict::unread:
        break;
    }
    // Only unread arrives here; its status is exit_failed, as a later look may succeed.
    return {status, tarvpki_tools::describe_error(vault.status) + ": " + tarvpki_tools::path_in_folder(tarvpki::vault_name) + " " +
                        tarvpki_tools::judged_words(vault) + then};
}

int refuse_vault(const Args &args, const FolderLook &look)
{
    // The look may be newer than the one that made the caller refuse, so it can come out as
    // exit_ok. Passing that on would report success for work that was not done, hence exit_failed
    // in its place.
    const Refusal refused = refusal(look, "see tarvpki status");
    // A Vault that may be used as it is now was another when the caller looked.
    return refused.status == exit_ok ? fail(args, exit_failed, "the Vault changed meanwhile; run the command again")
                                     : fail(args, refused.status, refused.line);
}

}  // namespace tarvpki_cli
