// SPDX-License-Identifier: ISC
#include "migration.h"

#include "errors.h"
#include "guarded.h"

#include <tarvpki.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvpki_tools {
namespace {

constexpr std::size_t record_size = 496;

// The plaintext vault record between the load and the flush: key material,
// in guarded memory, wiped whatever path leaves the scope.
using RecordBuffer = Guarded<std::array<unsigned char, record_size>>;

// A Vault file that this user may not read, or a folder that may not be
// searched. Only a regular file is opened, never through a link, and
// non-blocking and never as the controlling terminal: a FIFO or a terminal
// swapped in at the path must not hang the probe or be taken.
bool vault_inaccessible(const Node &node)
{
    if (node.kind == Node::unknown)
        return node.error == EACCES || node.error == EPERM;
    if (node.kind != Node::regular)
        return false;
    const int fd = ::open(vault_file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    return fd < 0 && (errno == EACCES || errno == EPERM);
}

std::string conflict_words(const char *detail)
{
    return describe_error(VAULT_E_CONFLICT) + ": " + detail;
}

}  // namespace

bool path_absent(const char *path) { return look_at(path).kind == Node::missing; }

std::string not_regular_words()
{
    return std::string(vault_file) + " is " + kind_words(look_at(vault_file).mode);
}

VaultState vault_state()
{
    const Node node = look_at(vault_file);
    if (node.kind == Node::missing)
        return VaultState::absent;
    if (vault_inaccessible(node))
        return VaultState::inaccessible;
    if (node.kind == Node::other)
        return VaultState::not_regular;
    if (tarvpki_compat_is_new_vault() == 1)
        return VaultState::current;
    RecordBuffer record;
    return record && tarvpki_compat_legacy_vault_load(record->data(), record->size()) == 1 ? VaultState::legacy
                                                                                         : VaultState::unreadable;
}

Check check_vault()
{
    switch (vault_state()) {
    case VaultState::absent:
        return {0, "no Vault file: nothing to migrate"};
    case VaultState::current:
        return {0, "the Vault is under the current key derivation"};
    case VaultState::legacy:
        return {1, "the Vault is under the legacy key derivation: it needs migrating"};
    case VaultState::inaccessible:
        return {77, "the Vault cannot be read: permission denied (run as root)"};
    case VaultState::not_regular:
        return {2, describe_error(VAULT_E_NOT_REGULAR) + ": " + not_regular_words() + ", never opened"};
    case VaultState::unreadable:
        break;
    }
    return {2, "the Vault opens under neither the current nor the legacy key derivation"};
}

Migration migrate_vault()
{
    const Node read_from = look_at(vault_file);
    if (read_from.kind == Node::missing)
        return {true, "no Vault file at /.system_info/Sone.9: nothing to migrate"};
    if (vault_inaccessible(read_from))
        return {false, "the Vault cannot be read: permission denied (run as root)", true};
    if (read_from.kind == Node::other)
        return {false, describe_error(VAULT_E_NOT_REGULAR) + ": " + not_regular_words() +
                           ": it was not opened, and nothing was changed"};
    if (tarvpki_compat_is_new_vault() == 1)
        return {true, "the Vault is already under the current key derivation"};

    RecordBuffer record;
    if (!record)
        return {false, "libsodium cannot be initialised or guarded memory cannot be allocated"};
    tarvpki_compat_vault_open();
    Migration outcome{true, "the Vault was migrated to the current key derivation"};
    if (tarvpki_compat_legacy_vault_load(record->data(), record->size()) != 1)
        outcome = {false, "the Vault cannot be read under the legacy key derivation (see syslog); "
                          "its content was left as it is"};
    else if (tarvpki_compat_new_vault_flush(record->data(), record->size()) != 1)
        outcome = {false, look_at(vault_file).same_file(read_from)
                              ? "the Vault could not be rewritten under the current key derivation (see syslog)"
                              : conflict_words("another process replaced /.system_info/Sone.9 while it was "
                                               "migrated, and the migration wrote nothing (see tarvpki status)")};
    tarvpki_compat_vault_close();
    return outcome;
}

}  // namespace tarvpki_tools
