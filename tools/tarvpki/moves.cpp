// SPDX-License-Identifier: ISC
// tarvpki recover and tarvpki reset, the commands that move the Vault's
// files.
//
// tarvpki recover: brings a Vault that tarvpki_init set aside to Sone.8 back
// into place. Only renames, so a crash between two steps leaves every Vault
// file whole under one of the three names, and Sone.9 is never absent
// part-way when there was one.
//
// How it shares the Vault folder's lock with the library (see
// vault_folder.h): the check that needs a context (is the current Vault
// activated) runs first, without the lock. Then, under the lock, recover
// re-verifies by file identity that Sone.8 and Sone.9 are the files it
// examined, moves them with renameat2 (RENAME_EXCHANGE, RENAME_NOREPLACE:
// nothing is overwritten), and examines the recovered file with the
// lock-free tarvpki_compat_is_new_vault and tarvpki_compat_legacy_vault_load
// only, so that no load or store runs between its checks and its moves. A
// recovered legacy Vault is migrated after the lock is released: the
// migration's flush takes the lock itself and never replaces another
// identity; when it fails, recover takes the lock again and puts every file
// back, if the folder still holds the files it moved.
#include "advice.h"
#include "commands.h"
#include "status.h"
#include "vault_access.h"

#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

namespace tarvpki_cli {
namespace {

using tarvpki_tools::Node;
using tarvpki_tools::VaultLock;
using tarvpki_tools::VaultState;

// What recover found at the names, and later what it left there.
struct Folder {
    Node aside;
    Node current;
    Node replaced;
};

Folder look()
{
    return {tarvpki_tools::look_at(tarvpki_tools::set_aside_file), tarvpki_tools::look_at(tarvpki_tools::vault_file),
            tarvpki_tools::look_at(tarvpki_tools::replaced_file)};
}

bool rename_in(const VaultLock &lock, const char *from, const char *to, unsigned flags)
{
    return ::renameat2(lock.folder(), from, lock.folder(), to, flags) == 0;
}

// Makes the moves durable. They are done either way, and every file is
// whole under some name: a failure is said, not undone.
void sync_folder(const VaultLock &lock)
{
    if (::fsync(lock.folder()) != 0)
        std::printf("the folder %s could not be synced (%s): a power cut may undo the moves\n",
                    tarvpki_tools::vault_folder, std::strerror(errno));
}

// Brings Sone.8 into place. With a current Vault the two trade names, and
// the former current Vault goes on to Sone.9.replaced; without one Sone.8
// moves to Sone.9. A name that was taken meanwhile fails the step (EEXIST),
// and a step that fails undoes the one before it. Empty, or the failure.
std::string bring_in(const VaultLock &lock, bool keep_current)
{
    using namespace tarvpki_tools;
    const auto failed = [](const char *step, const char *outcome) {
        return std::string(step) + ": " + std::strerror(errno) + "; " + outcome;
    };
    if (!keep_current)
        return rename_in(lock, set_aside_name, vault_name, RENAME_NOREPLACE)
                   ? std::string()
                   : failed("cannot move Sone.8 to Sone.9", "nothing was moved");
    if (!rename_in(lock, set_aside_name, vault_name, RENAME_EXCHANGE))
        return failed("cannot exchange Sone.8 and Sone.9", "nothing was moved");
    if (rename_in(lock, set_aside_name, replaced_name, RENAME_NOREPLACE)) {
        std::printf("moved %s to %s\n", vault_file, replaced_file);
        return {};
    }
    const std::string step = failed("cannot move the former current Vault to Sone.9.replaced", "");
    if (!rename_in(lock, set_aside_name, vault_name, RENAME_EXCHANGE))
        return step + "trading the names back failed too: Sone.9 holds the recovered Vault and Sone.8 the "
                      "former current one";
    return step + "every file was put back as it was";
}

// Puts the files back where they were before bring_in: the recovered Vault
// to Sone.8 and, when one was kept, the former current one to Sone.9. Only
// when the folder still holds what recover left there (a file another
// process put in meanwhile stays where it is).
bool put_back(const VaultLock &lock, const Folder &left, bool kept_current, std::string &why)
{
    using namespace tarvpki_tools;
    const Folder now = look();
    if (!now.current.same_file(left.current) || !now.replaced.same_file(left.replaced) ||
        now.aside.kind != Node::missing) {
        why = "another process changed the Vault folder meanwhile, so every file stays where it is now (see "
              "tarvpki status)";
        return false;
    }
    if (!kept_current ? !rename_in(lock, vault_name, set_aside_name, RENAME_NOREPLACE)
                      : !rename_in(lock, replaced_name, set_aside_name, RENAME_NOREPLACE)) {
        why = std::string("putting the files back failed: ") + std::strerror(errno) + " (nothing was moved back)";
        return false;
    }
    if (kept_current && !rename_in(lock, set_aside_name, vault_name, RENAME_EXCHANGE)) {
        why = std::string("putting the files back failed part-way: ") + std::strerror(errno) +
              " (Sone.8 holds the former current Vault, Sone.9 the recovered one)";
        sync_folder(lock);
        return false;
    }
    sync_folder(lock);
    std::printf("put the files back: the recovered Vault to %s%s\n", set_aside_file,
                kept_current ? ", the former current one to Sone.9" : "");
    return true;
}

// The same under a lock of its own, for after the migration.
bool put_back(const Folder &left, bool kept_current, std::string &why)
{
    const VaultLock lock;
    if (!lock) {
        why = tarvpki_tools::lock_failure(lock.error());
        return false;
    }
    return put_back(lock, left, kept_current, why);
}

// With nothing to recover, what does help with the current Vault.
std::string nothing_set_aside_advice(VaultState state)
{
    if (state == VaultState::legacy)
        return "; the Vault opens under the legacy key derivation: run tarvpki migrate";
    if (state == VaultState::unreadable)
        return std::string("; the Vault opens under neither key derivation of this device: ") + reset_advice;
    return "";
}

// Whether the current Vault may be replaced: refused while it is activated,
// or when it cannot be opened to tell, unless --force. It is never lost:
// recover keeps it as Sone.9.replaced. Runs before the lock is taken: it
// may open the Vault with tarvpki_init, which takes the lock itself.
int check_current(const Args &args, VaultState state)
{
    const bool force = args.has("--force");
    switch (state) {
    case VaultState::absent:
        std::puts("there is no current Vault");
        return exit_ok;
    case VaultState::inaccessible:
        return refuse_vault(args, state);
    case VaultState::legacy:
    case VaultState::unreadable:
    case VaultState::not_regular:
        std::puts(state == VaultState::not_regular ? "the current Vault path holds no regular file"
                                                   : "the current Vault does not open under the current key derivation");
        if (!force)
            return fail(args, exit_vault,
                        "cannot tell whether the current Vault is in use (run tarvpki migrate --check): "
                        "give --force to replace it anyway (it is kept as Sone.9.replaced)");
        return exit_ok;
    case VaultState::current:
        break;
    }
    Context context;
    if (const int status = open_vault(args, Absent::leave, context); status != exit_ok)
        return status;
    const bool activated = tarvpki_activated(context.get()) == 1;
    std::printf("the current Vault opens and is %sactivated\n", activated ? "" : "not ");
    if (activated && !force)
        return fail(args, exit_vault,
                    "the current Vault is activated: deactivate it, or give --force to replace it anyway");
    return exit_ok;
}

}  // namespace

int run_recover(const Args &args)
{
    using namespace tarvpki_tools;
    const Folder examined = look();
    if (examined.aside.kind == Node::missing)
        return fail(args, exit_vault,
                    std::string("nothing to recover: no Vault was set aside at /.system_info/Sone.8") +
                        nothing_set_aside_advice(vault_state()));
    if (examined.aside.kind == Node::other)
        return fail_code(args, exit_failed, VAULT_E_NOT_REGULAR,
                         std::string(set_aside_file) + " is " + kind_words(examined.aside.mode) +
                             ", no Vault: nothing was moved");
    std::printf("a set-aside Vault waits at %s\n", set_aside_file);

    const VaultState current = vault_state();
    if (const int status = check_current(args, current); status != exit_ok)
        return status;
    const bool keep_current = current != VaultState::absent;
    // That file may be the only copy of a good Vault: never overwritten.
    if (keep_current && examined.replaced.kind != Node::missing)
        return fail(args, exit_vault,
                    std::string(replaced_file) + " is taken by an earlier recovery: move it away first");

    Folder left;
    VaultState recovered = VaultState::absent;
    {
        const VaultLock lock;
        if (!lock)
            return fail(args, exit_failed, lock_failure(lock.error()));
        const Folder now = look();
        if (!now.aside.same_file(examined.aside) || !now.current.same_file(examined.current) ||
            !now.replaced.same_file(examined.replaced))
            return fail(args, exit_failed,
                        "another process changed the Vault folder while recover examined it: nothing was moved; "
                        "run tarvpki recover again");
        if (const std::string failed = bring_in(lock, keep_current); !failed.empty())
            return fail(args, exit_failed, failed);
        std::printf("moved %s to %s\n", set_aside_file, vault_file);
        left = look();
        recovered = vault_state();
        if (recovered != VaultState::current && recovered != VaultState::legacy) {
            // Still under the lock: no load sets the file aside meanwhile.
            std::string why;
            if (!put_back(lock, left, keep_current, why))
                return fail(args, exit_failed, "the set-aside Vault opens under neither key derivation, and " + why);
            return fail(args, exit_failed,
                        "the set-aside Vault opens under neither key derivation of this device (sealed on other "
                        "hardware, or damaged); every file was put back as it was");
        }
        sync_folder(lock);
    }

    if (recovered == VaultState::current) {
        std::puts("the recovered Vault opens under the current key derivation: it is back in place");
        return exit_ok;
    }
    std::puts("the recovered Vault opens under the legacy key derivation: migrating it");
    const Migration outcome = migrate_vault();
    if (outcome.ok()) {
        std::puts(outcome.message.c_str());
        return exit_ok;
    }
    std::string why;
    if (!put_back(left, keep_current, why))
        return fail(args, exit_failed, outcome.message + "; " + why);
    return fail(args, exit_failed, outcome.message + "; every file was put back as it was");
}

namespace {

// Moves the Vault to Sone.8 as tarvpki_init sets an untrusted one aside:
// under the Vault folder's lock, so that no load or store runs between the
// look at Sone.8 and the move, and with RENAME_NOREPLACE, so that the move
// never lands on a file that appeared meanwhile. exit_ok, with `moved` set
// when there was a Vault to move.
int set_vault_aside(const Args &args, bool &moved)
{
    using namespace tarvpki_tools;
    const std::string taken = "a set-aside Vault already waits at /.system_info/Sone.8 and would be lost: "
                              "see tarvpki recover, or move it away first";
    const VaultLock lock;
    if (!lock)
        return fail(args, exit_failed, lock_failure(lock.error()));
    if (!path_absent(set_aside_file))
        return fail(args, exit_vault, taken);
    moved = !path_absent(vault_file);
    if (!moved)
        return exit_ok;
    if (::renameat2(lock.folder(), vault_name, lock.folder(), set_aside_name, RENAME_NOREPLACE) != 0)
        return errno == EEXIST ? fail(args, exit_vault, taken)
                               : fail(args, exit_failed, std::string("cannot set the Vault aside: ") + std::strerror(errno));
    if (::fsync(lock.folder()) != 0)
        return fail(args, exit_failed, std::string("set the Vault aside as Sone.8, but the folder cannot be synced: ") +
                                           std::strerror(errno));
    std::printf("set the Vault aside as %s\n", set_aside_file);
    return exit_ok;
}

}  // namespace

int run_reset(const Args &args)
{
    if (!args.has("--yes"))
        return fail(args, exit_usage,
                    "reset sets the Vault aside and starts a fresh one with new keys: confirm with --yes");
    bool moved = false;
    if (const int status = set_vault_aside(args, moved); status != exit_ok)
        return status;
    Context context;
    if (const int status = open_vault(args, Absent::create, context); status != exit_ok)
        return status;
    // A store goes ahead where there is no file: a program that still holds
    // the old Vault may have written it back since the move. Then this is
    // no fresh Vault, and the flush of the fresh one would fail with 68.
    if (tarvpki_compat_is_new_vault() == 1)
        return fail_code(args, exit_failed, VAULT_E_CONFLICT,
                         "another process wrote a Vault to /.system_info/Sone.9 since the old one was set aside (a "
                         "service that still holds it?): the fresh Vault was not written; stop the services that "
                         "use the Vault and see tarvpki status");
    if (const int status = flush(args, context); status != exit_ok)
        return status;
    print_folder(args);
    if (moved)
        std::puts("note: the old Vault stays at /.system_info/Sone.8 (tarvpki recover brings it back). Every "
                  "version of a device's Vault is sealed under the same key and nonce, so the two files together "
                  "weaken both: once the new Vault is in use, remove Sone.8 and every copy of it, or keep them as "
                  "secret as the device (see tarvpki(1)).");
    return exit_ok;
}

}  // namespace tarvpki_cli
