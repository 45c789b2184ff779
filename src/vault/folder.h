// SPDX-License-Identifier: ISC
// The Vault folder: one open descriptor of /.system_info (or of any folder a
// test gives), the names in it, its lock, and every step that looks at,
// trusts, moves or replaces a file there. The store, the migration exports
// and the project's commands all work through it, so that each rule lives
// here once:
//  - every step runs relative to the one descriptor (openat, fstatat,
//    renameat2), so a folder swapped under its path cannot redirect them;
//  - nothing but a regular file is ever opened (a FIFO or a device node
//    could block or act on open), and never so that it could block or
//    become a terminal;
//  - nothing is set aside, moved or replaced without the lock (such a step
//    fails with ENOLCK);
//  - a move acts only on the very file that was looked at, and never lands
//    on a file (RENAME_NOREPLACE, or an exchange of two files looked at);
//  - a look, an examination and a trust test log nothing, create nothing
//    and change nothing.
#pragma once

#include "support/support.h"
#include "vault/vault.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <sys/stat.h>

namespace tarvpki {

// The names in the folder.
inline constexpr const char *vault_folder = "/.system_info";
inline constexpr const char *vault_name = "Sone.9";             // the Vault
inline constexpr const char *set_aside_name = "Sone.8";         // a Vault the load did not trust
inline constexpr const char *replaced_name = "Sone.9.replaced";  // a Vault an operator's recovery replaced
inline constexpr const char *vault_lock_name = ".Sone.9.lock";
inline constexpr mode_t vault_mode = 0400;

// A name in the folder held in a buffer of its own.
using FolderName = std::array<char, 64>;

// What lies at a name, looked at without following a link; nothing is opened.
struct Node {
    enum Kind : std::uint8_t { missing, regular, other, unknown };
    Kind kind = missing;
    int error = 0;      // unknown: the look's errno (EACCES: the folder may not be searched)
    struct stat st {};  // regular and other: what is there (S_IFLNK for a link)

    // Both missing, or the same file (device and inode); never for unknown.
    bool same_file(const Node &then) const;
};

// The Vault file at a name, examined before any byte of it is read, the same
// way for the load, the store, the migration and the commands. A link is
// followed (its target may be a Vault on another file system) but never to
// anything but a regular file, and a link to nothing is a file that cannot
// be opened, never a missing one.
enum class VaultFile { missing, open_failed, stat_failed, not_regular, wrong_size, regular };
struct ExaminedVault {
    VaultFile kind = VaultFile::missing;
    int error = 0;              // errno of the failed open or fstat
    UniqueFd file{-1};          // open for wrong_size and regular
    struct stat seen {};        // what was examined (through a link: its target)
    bool through_link = false;  // the name is a link
};

// The keys a Vault file of this device may be sealed under: the current key
// and the nonce, which the caller derived, and the legacy key, derived only
// when a file does not open under the current one, and then once.
class VaultKeys {
public:
    VaultKeys(std::span<const unsigned char, vault_key_size> current,
              std::span<const unsigned char, vault_nonce_size> nonce, KeyDerivation derive_legacy)
        : current_(current), nonce_(nonce), derive_legacy_(derive_legacy) {}
    VaultKeys(const VaultKeys &) = delete;
    VaultKeys &operator=(const VaultKeys &) = delete;

    std::span<const unsigned char, vault_key_size> current() const { return current_; }
    std::span<const unsigned char, vault_nonce_size> nonce() const { return nonce_; }
    // The legacy key, derived at the first call; nullopt when it cannot be.
    std::optional<std::span<const unsigned char, vault_key_size>> legacy();

private:
    std::span<const unsigned char, vault_key_size> current_;
    std::span<const unsigned char, vault_nonce_size> nonce_;
    KeyDerivation derive_legacy_;
    SecretBuffer<vault_key_size> legacy_;
    enum class Legacy : std::uint8_t { not_derived, derived, unavailable } legacy_state_ = Legacy::not_derived;
};

// Under which key a trusted Vault opens.
enum class Sealing : std::uint8_t { current, legacy };
struct Trust {
    std::uint8_t status;  // VAULT_OK: trusted; else why not (57, 58, 59, 60, 61, or 56 and 63 for a
                          // file that cannot be examined or opened)
    Sealing sealing;      // with VAULT_OK: the key it opened under
};

// The trust test: reads the examined Vault (one read of the whole file) and
// opens it under `key`; it is trusted when it authenticates and its box_pk
// is the public key of its box_sk. Only then is the record written. A failed
// or short read is VAULT_E_READ: no evidence against the file.
std::uint8_t vault_trust(const ExaminedVault &vault, std::span<unsigned char, vault_record_size> record,
                         std::span<const unsigned char, vault_key_size> key,
                         std::span<const unsigned char, vault_nonce_size> nonce);
// The same under the current key and, when it does not open under that one
// and `legacy` is allowed, under the legacy key, with one read. A legacy key
// that cannot be derived leaves the file untrusted (60).
enum class TryLegacy : bool { no, yes };
Trust vault_trust_any(const ExaminedVault &vault, std::span<unsigned char, vault_record_size> record,
                      VaultKeys &keys, TryLegacy legacy);

class VaultFolder {
public:
    explicit VaultFolder(const char *path = vault_folder) : folder_(path) {}
    VaultFolder(const VaultFolder &) = delete;
    VaultFolder &operator=(const VaultFolder &) = delete;

    explicit operator bool() const { return static_cast<bool>(folder_); }
    // errno of the folder's open (ENOENT: no such folder); 0 when open.
    int error() const { return folder_.error(); }

    // Takes the folder's lock (see FileLock), which every load, store,
    // migration and move of a command holds. A look that must create
    // nothing passes LockFile::existing. 0, or the errno of the failure.
    int lock(LockFile missing = LockFile::create);
    bool locked() const { return lock_ && *lock_; }
    // Lets the lock go (closes the lock file).
    void unlock() { lock_.reset(); }
    // What the lock file was when lock() refused it with EPERM.
    const struct stat &unfit_lock() const;

    Node look(const char *name) const;
    ExaminedVault examine(const char *name = vault_name) const;

    // Sets an untrusted Vault aside: Sone.9 becomes Sone.8, when Sone.9 still
    // names the file examined and Sone.8 is free. 0, or the errno (EEXIST:
    // Sone.8 is taken; ESTALE: the name names another file now).
    int set_aside(const ExaminedVault &vault) const;
    // Moves the file at `from`, which must be the one `expected` saw, to the
    // free name `to`. 0, or the errno (EEXIST: `to` is taken; ESTALE).
    int move(const char *from, const Node &expected, const char *to) const;
    // Exchanges two files, each the one its look saw. 0, or the errno.
    int exchange(const char *a, const Node &a_expected, const char *b, const Node &b_expected) const;
    // Moves the file at `from` out of the way to a copy's name: `from`, a
    // dot and the UTC time as YYYYMMDDTHHMMSSZ, with "-2", "-3", ... when
    // that is taken. 0 with the name in `copy`, or the errno.
    int move_to_copy(const char *from, const Node &expected, FolderName &copy) const;
    // Calls visit(context, name) for every name of a copy's form made of
    // one of the folder's Vault names (see move_to_copy).
    void for_each_copy(void (*visit)(void *context, const char *name), void *context) const;
    // Makes the moves durable: 0, or the errno of the folder's fsync.
    int sync() const;

    // Gives the examined Vault to root (uid 0, gid 0) with mode 0400 through
    // its own descriptor, so that only the very file examined changes (it
    // needs no lock: no other step relies on an owner or mode): only a
    // regular file of one link, never through a link (anything else is
    // passed over, and that is no failure). What is so already is left as
    // it is, so a Vault of root's with mode 0400 costs no call.
    OwnershipOutcome give_to_root(const ExaminedVault &vault) const;

    // Stores `record`, sealed under the current key, as the Vault (see
    // replace_file), but only where that destroys no identity: when there is
    // no Vault file, or it is a trusted Vault, under the current or the
    // legacy key, of the record's own identity (the same X25519 key pair, as
    // X25519 uses it: the bits its clamping sets or clears are not looked
    // at). A record whose box_pk is not its box_sk's public key is never
    // stored: the next load would set it aside. `pair` says whether the
    // caller already knows the record's pair to match, so that the X25519
    // computation that proves it is not made again. Status VAULT_OK when
    // written; VAULT_E_BOX_PAIR; VAULT_E_CONFLICT for another identity or a
    // file that is no trusted Vault; VAULT_E_CREATE (no lock: ENOLCK, or the
    // new file), _WRITE, _FSYNC or _CLOSE with the failing step of the
    // replacement. Nothing is written on a failure before the replacement.
    StoreOutcome store(std::span<const unsigned char, vault_record_size> record, VaultKeys &keys,
                       BoxPair pair = BoxPair::unchecked) const;

    const Folder &folder() const { return folder_; }

private:
    bool replaceable_by(std::span<const unsigned char, vault_record_size> record, VaultKeys &keys) const;

    Folder folder_;
    std::optional<FileLock> lock_;
};

}  // namespace tarvpki
