// SPDX-License-Identifier: ISC
// The advice for a Vault a command does not use as it is.
#include "advice.h"

#include "errors.h"

#include <tarvpki.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <sodium.h>

namespace tarvpki_cli {
namespace {

using tarvpki_tools::VaultState;

// Why a 512-byte Vault may open under neither derivation, for the one line.
constexpr const char *neither_causes =
    "sealed on other hardware, damaged, its key pairs do not match, or the device's identifiers cannot be read";

}  // namespace

// The command that helps with a Vault that opens under neither derivation,
// and what it costs.
std::string neither_advice(bool set_aside)
{
    if (set_aside)
        return "tarvpki recover --force brings back the Vault set aside at Sone.8 (this one is kept as "
               "Sone.9.replaced)";
    return std::string("nothing was set aside to recover; ") + reset_advice;
}

int unreadable_code()
{
    struct stat st {};
    if (::lstat(tarvpki_tools::vault_file, &st) != 0)
        return VAULT_E_STAT;
    if (!S_ISREG(st.st_mode))
        return VAULT_E_NOT_REGULAR;
    if (st.st_size != 512)
        return VAULT_E_SIZE;
    // Opened so that a FIFO or a terminal swapped in cannot block or be
    // taken, and never through a link.
    const int fd = ::open(tarvpki_tools::vault_file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return VAULT_E_OPEN;
    ::close(fd);
    return VAULT_E_DECRYPT;
}

int state_code(VaultState state)
{
    switch (state) {
    case VaultState::inaccessible:
        return VAULT_E_OPEN;
    case VaultState::not_regular:
        return VAULT_E_NOT_REGULAR;
    case VaultState::unreadable:
        return unreadable_code();
    case VaultState::absent:
    case VaultState::current:
    case VaultState::legacy:
        break;
    }
    return 0;
}

bool untrusted_code(int code) { return code >= VAULT_E_NOT_REGULAR && code <= VAULT_E_BOX_PAIR; }

int refuse_vault(const Args &args, VaultState state)
{
    if (state == VaultState::legacy)
        return fail(args, exit_vault,
                    "the Vault opens under the legacy key derivation: run tarvpki migrate first (nothing was changed)");
    if (state == VaultState::inaccessible)
        return fail(args, exit_denied,
                    std::string("permission denied reading ") + tarvpki_tools::vault_file +
                        ": the Vault is root's (run tarvpki as root; nothing was changed)");
    if (state == VaultState::not_regular)
        return fail_code(args, exit_vault, VAULT_E_NOT_REGULAR,
                         tarvpki_tools::not_regular_words() +
                             ": it was never opened (nothing was changed; see tarvpki recover)");
    const int code = unreadable_code();
    // A file that cannot even be read is the library's VAULT_E_OPEN.
    if (code == VAULT_E_OPEN || code == VAULT_E_STAT)
        return fail_code(args, exit_vault, code, std::strerror(errno));
    const bool set_aside = !tarvpki_tools::path_absent(tarvpki_tools::set_aside_file);
    const std::string causes = code == VAULT_E_DECRYPT ? std::string(" (") + neither_causes + ")" : "";
    return fail(args, exit_vault,
                "the Vault opens under neither key derivation of this device, " +
                    tarvpki_tools::describe_error(code) + causes + ": " + neither_advice(set_aside) +
                    " (nothing was changed)");
}

int refuse_vault(const Args &args, const tarvpki_tools::FolderLook &look)
{
    const tarvpki_tools::Judged &vault = look.vault;
    if (vault.legacy())
        return fail(args, exit_vault,
                    "the Vault opens under the legacy key derivation: run tarvpki migrate first (nothing was changed)");
    if (vault.status == VAULT_E_OPEN && (vault.error == EACCES || vault.error == EPERM))
        return fail(args, exit_denied,
                    std::string("permission denied reading ") + tarvpki_tools::vault_file +
                        ": the Vault is root's (run tarvpki as root; nothing was changed)");
    if (vault.status == VAULT_E_NOT_REGULAR)
        return fail_code(args, exit_vault, vault.status,
                         std::string(tarvpki_tools::vault_file) + " is " +
                             tarvpki_tools::kind_words(vault.node.st.st_mode) +
                             ": it was never opened (nothing was changed; see tarvpki status)");
    if (vault.status == VAULT_E_READ)
        return fail_code(args, exit_failed, vault.status,
                         std::string(std::strerror(vault.error)) +
                             ": no evidence against the file (nothing was changed; try again)");
    if (vault.status == VAULT_E_OPEN || vault.status == VAULT_E_STAT)
        return fail_code(args, exit_vault, vault.status, std::strerror(vault.error));
    return fail(args, exit_vault,
                "the Vault opens under neither key derivation of this device, " +
                    tarvpki_tools::describe_error(vault.status) + ": " + neither_advice(!look.set_aside.missing()) +
                    " (nothing was changed)");
}

}  // namespace tarvpki_cli
