// SPDX-License-Identifier: ISC
// The Vault folder as the project's commands see it: what lies at a name,
// looked at without following a link and without opening it, and the lock
// that the library takes for every load and store.
//
// How a command shares the lock with the library in one process: flock
// belongs to the open file description, so a command that holds the lock
// and then calls tarvpki_init, tarvpki_flush, tarvpki_free or
// tarvpki_compat_new_vault_flush would wait for itself (2 s, then the call
// fails). A command therefore holds the lock only around its own renames and
// the lock-free library calls (tarvpki_compat_is_new_vault,
// tarvpki_compat_legacy_vault_load). What needs a context runs before it
// takes the lock; under the lock it re-verifies by file identity (device and
// inode, not following links) that the files are the ones it examined.
#pragma once

#include "support/support.h"

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace tarvpki_tools {

inline constexpr const char *vault_folder = "/.system_info";
inline constexpr const char *vault_name = "Sone.9";
inline constexpr const char *set_aside_name = "Sone.8";
inline constexpr const char *replaced_name = "Sone.9.replaced";
inline constexpr const char *lock_name = ".Sone.9.lock";

// What lies at a name, not following a link; nothing is opened.
struct Node {
    enum Kind { missing, regular, other, unknown } kind;
    int error;       // errno of the look for unknown (EACCES: the folder may not be searched)
    dev_t dev;       // the file's identity, for regular and other
    ino_t ino;
    mode_t mode;

    bool same_file(const Node &other) const
    {
        return kind != unknown && kind == other.kind && (kind == missing || (dev == other.dev && ino == other.ino));
    }
};
Node look_at(const char *path);

// The words for what a node that is no regular file is: "a symbolic link",
// "a FIFO", "a directory", ...
const char *kind_words(mode_t mode);

// The Vault folder's lock: /.system_info/.Sone.9.lock, taken exactly as the
// library takes it (the library's own Folder and FileLock: created if
// missing, mode 0600, never through a link, never removed, held exclusively
// with flock, waited for at most 2 s with a growing pause). The folder's
// descriptor comes with it, for the renames and the folder's sync.
class VaultLock {
public:
    VaultLock() : folder_(vault_folder), lock_(folder_, lock_name) {}

    explicit operator bool() const { return static_cast<bool>(lock_); }
    // 0 when held; else the errno of the folder's or the lock file's open,
    // or EWOULDBLOCK when another process held the lock past the wait.
    int error() const { return lock_.error(); }
    int folder() const { return folder_.fd(); }

private:
    tarvpki::Folder folder_;
    tarvpki::FileLock lock_;
};

// Why the Vault's lock was not taken or used, for the one line: the errno of
// FileLock::error() or of a failed load or store, in words.
std::string lock_failure(int error);

}  // namespace tarvpki_tools
