// SPDX-License-Identifier: ISC
// tarvpki recover: brings a Vault that tarvpki_init set aside to Sone.8 back
// into place. Only renames, so a crash between two steps leaves every Vault
// file whole under one of the three names.
#include "commands.h"
#include "vault_access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tarvpki_cli {
namespace {

using tarvpki_tools::VaultState;

constexpr const char *replaced_file = "/.system_info/Sone.9.replaced";

bool move(const char *from, const char *to)
{
    if (std::rename(from, to) != 0)
        return false;
    std::printf("moved %s to %s\n", from, to);
    return true;
}

// Puts the files back where they were before recover moved them: the
// restored Vault to Sone.8 and, when one was kept, the replaced one to Sone.9.
bool put_back(bool kept_current)
{
    return move(tarvpki_tools::vault_file, tarvpki_tools::set_aside_file) &&
           (!kept_current || move(replaced_file, tarvpki_tools::vault_file));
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

int rename_failure(const Args &args, const char *from, const char *to)
{
    return fail(args, exit_failed,
                std::string("cannot move ") + from + " to " + to + ": " + std::strerror(errno));
}

// Whether the current Vault may be replaced: refused while it is activated,
// or when it cannot be opened to tell, unless --force. It is never lost:
// recover keeps it as Sone.9.replaced.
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
        std::puts("the current Vault does not open under the current key derivation");
        if (!force)
            return fail(args, exit_vault,
                        "cannot tell whether the current Vault is in use (run tarvpki migrate --check): "
                        "give --force to replace it anyway (it is kept as Sone.9.replaced)");
        return exit_ok;
    case VaultState::current:
        break;
    }
    Context context;
    if (const int status = open_vault(args, state, context); status != exit_ok)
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
    if (tarvpki_tools::path_absent(tarvpki_tools::set_aside_file))
        return fail(args, exit_vault,
                    std::string("nothing to recover: no Vault was set aside at /.system_info/Sone.8") +
                        nothing_set_aside_advice(tarvpki_tools::vault_state()));
    std::printf("a set-aside Vault waits at %s\n", tarvpki_tools::set_aside_file);

    const VaultState current = tarvpki_tools::vault_state();
    if (const int status = check_current(args, current); status != exit_ok)
        return status;
    const bool keep_current = current != VaultState::absent;
    // That file may be the only copy of a good Vault: never overwritten.
    if (keep_current && !tarvpki_tools::path_absent(replaced_file))
        return fail(args, exit_vault,
                    std::string(replaced_file) + " is taken by an earlier recovery: move it away first");

    if (keep_current && !move(tarvpki_tools::vault_file, replaced_file))
        return rename_failure(args, tarvpki_tools::vault_file, replaced_file);
    if (!move(tarvpki_tools::set_aside_file, tarvpki_tools::vault_file)) {
        const int status = rename_failure(args, tarvpki_tools::set_aside_file, tarvpki_tools::vault_file);
        if (keep_current)
            move(replaced_file, tarvpki_tools::vault_file);
        return status;
    }

    switch (tarvpki_tools::vault_state()) {
    case VaultState::current:
        std::puts("the recovered Vault opens under the current key derivation: it is back in place");
        return exit_ok;
    case VaultState::legacy: {
        std::puts("the recovered Vault opens under the legacy key derivation: migrating it");
        const tarvpki_tools::Migration outcome = tarvpki_tools::migrate_vault();
        if (outcome.ok) {
            std::puts(outcome.message);
            return exit_ok;
        }
        put_back(keep_current);
        return fail(args, exit_failed, std::string(outcome.message) + "; every file was put back as it was");
    }
    case VaultState::absent:
    case VaultState::inaccessible:
    case VaultState::unreadable:
        break;
    }
    if (!put_back(keep_current))
        return fail(args, exit_failed,
                    std::string("the set-aside Vault opens under neither key derivation, and putting the files back "
                                "failed: ") +
                        std::strerror(errno));
    return fail(args, exit_failed,
                "the set-aside Vault opens under neither key derivation of this device (sealed on other hardware, "
                "or damaged); every file was put back as it was");
}

}  // namespace tarvpki_cli
