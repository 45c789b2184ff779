// SPDX-License-Identifier: ISC
#include "migration.h"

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
// wiped whatever path leaves the scope.
class RecordBuffer {
public:
    RecordBuffer() = default;
    RecordBuffer(const RecordBuffer &) = delete;
    RecordBuffer &operator=(const RecordBuffer &) = delete;
    ~RecordBuffer() { explicit_bzero(bytes_.data(), bytes_.size()); }
    unsigned char *data() { return bytes_.data(); }
    static constexpr std::size_t size() { return record_size; }

private:
    std::array<unsigned char, record_size> bytes_{};
};

// A Vault file, or the folder it lies in, that this user may not read. A
// node that is no regular file is no Vault (a device node on a nodev mount
// refuses to open with EACCES too): it is left to the trust test.
bool vault_inaccessible()
{
    struct stat st {};
    if (::stat(vault_file, &st) != 0)
        return errno == EACCES || errno == EPERM;
    if (!S_ISREG(st.st_mode))
        return false;
    // Non-blocking and never the controlling terminal: a FIFO or a terminal
    // swapped in at the path must not hang the probe or be taken.
    const int fd = ::open(vault_file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    return fd < 0 && (errno == EACCES || errno == EPERM);
}

}  // namespace

bool path_absent(const char *path)
{
    struct stat st {};
    return ::stat(path, &st) != 0 && errno == ENOENT;
}

VaultState vault_state()
{
    if (path_absent(vault_file))
        return VaultState::absent;
    if (vault_inaccessible())
        return VaultState::inaccessible;
    if (tarvpki_compat_is_new_vault() == 1)
        return VaultState::current;
    RecordBuffer record;
    return tarvpki_compat_legacy_vault_load(record.data(), record.size()) == 1 ? VaultState::legacy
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
    case VaultState::unreadable:
        break;
    }
    return {2, "the Vault opens under neither the current nor the legacy key derivation"};
}

Migration migrate_vault()
{
    if (path_absent(vault_file))
        return {true, "no Vault file at /.system_info/Sone.9: nothing to migrate"};
    if (vault_inaccessible())
        return {false, "the Vault cannot be read: permission denied (run as root)", true};
    if (tarvpki_compat_is_new_vault() == 1)
        return {true, "the Vault is already under the current key derivation"};

    tarvpki_compat_vault_open();
    RecordBuffer record;
    Migration outcome{true, "the Vault was migrated to the current key derivation"};
    if (tarvpki_compat_legacy_vault_load(record.data(), record.size()) != 1)
        outcome = {false, "the Vault cannot be read under the legacy key derivation (see syslog); "
                          "its content was left as it is"};
    else if (tarvpki_compat_new_vault_flush(record.data(), record.size()) != 1)
        outcome = {false, "the Vault could not be rewritten under the current key derivation (see syslog)"};
    tarvpki_compat_vault_close();
    return outcome;
}

}  // namespace tarvpki_tools
