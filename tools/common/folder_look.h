// SPDX-License-Identifier: ISC
// What the Vault folder holds, each file judged with the library's own
// examination and trust test, found without changing anything: nothing is
// created (not even the lock file), moved, written, given to root or logged.
// For status, migrate --check, and the commands that must know what they
// are about to use or move.
#pragma once

#include "vault/folder.h"

#include <tarvpki.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace tarvpki_tools {

// The path of a name in the device's Vault folder, for the one line.
std::string path_in_folder(const char *name);

// The public part of a trusted record: no secret key, no device secret.
struct PublicRecord {
    std::array<unsigned char, TARVPKI_KEY_BYTES> box_pk{}, sign_pk{}, peer_box_pk{}, peer_sign_pk{};
    std::array<unsigned char, TARVPKI_UUID_BYTES> uuid{};

    // Whether the record holds an enrollment (its uuid is not all zero).
    bool activated() const;
    // Whether two records are one identity (the same box_pk, as the trust
    // test has matched each to its box_sk).
    bool same_identity(const PublicRecord &other) const { return box_pk == other.box_pk; }
};

// What a judged file is, for a command to act on.
enum class Verdict : std::uint8_t {
    missing,    // nothing at the name
    current,    // trusted under the current key derivation
    legacy,     // trusted under the legacy key derivation
    untrusted,  // no Vault the library uses: 57, 58, 60, 61 (evidence against it)
    unread,     // not told: 54, 56, 59, or 63 other than a permission (no evidence against it)
    denied,     // 63 with a permission error: this user may not read it
};

// A name's file as the library judges it.
struct Judged {
    tarvpki::Node node;  // what lies at the name, no link followed
    std::uint8_t status = VAULT_E_OPEN;  // tarvpki::VAULT_OK: trusted, under `sealing`; else why not:
                         // 54 it does not open under the current key and the legacy key
                         // cannot be derived, 56 cannot be examined, 57 no regular file,
                         // 58 not 512 bytes, 59 the read failed (no evidence against it),
                         // 60 opens under neither key, 61 its key pair does not match,
                         // 63 cannot be opened (errno in `error`); meaningless when missing()
    int error = 0;
    tarvpki::Sealing sealing = tarvpki::Sealing::current;
    bool through_link = false;  // a link to the file judged
    struct stat seen {};        // what was examined (through a link: its target)
    PublicRecord record;        // when trusted

    Verdict verdict() const;

    bool missing() const { return node.kind == tarvpki::Node::missing; }
    bool trusted() const { return !missing() && status == tarvpki::VAULT_OK; }
    bool current() const { return trusted() && sealing == tarvpki::Sealing::current; }
    bool legacy() const { return trusted() && sealing == tarvpki::Sealing::legacy; }
};

// What a judged file is, in words: "opens under the legacy key derivation",
// "is a FIFO, no Vault: never opened", ...; "none" when missing. The
// library's code for a file it does not use is the caller's to add.
std::string judged_words(const Judged &judged);

// Why the library refuses a lock file found so (see FileLock), in words:
// "it has 2 links, so another name opens it too", ... The library only
// tells that it is unfit, and removes nothing.
std::string unfit_lock_why(const struct stat &st);

// Judges the file at `name` in the folder, under the current key and then the
// legacy one: one examination, one read.
Judged judge(const tarvpki::VaultFolder &folder, const char *name, tarvpki::VaultKeys &keys);

struct FolderLook {
    int folder_error = 0;  // errno of the folder's open (ENOENT: no folder), 0 when open
    int lock_error = 0;    // 0: looked under the lock; else looked without it: ENOENT: there is
                           // no lock file (nothing ever locked the folder); EWOULDBLOCK: another
                           // process held it past the wait; EPERM: the lock file is unfit (see
                           // lock_file); another errno: the lock file cannot be opened
    struct stat lock_file {};  // with EPERM: what the lock file is
    Judged vault;              // Sone.9
    Judged set_aside;          // Sone.8
    Judged replaced;           // Sone.9.replaced
    std::vector<std::string> copies;  // the copies made of files in the way, by name

    // Sone.9 is not trusted and Sone.8 is taken: every load fails with the
    // reason and sets nothing aside, until an operator settles them.
    bool both_wait() const { return !vault.missing() && !vault.current() && !set_aside.missing(); }
};

// Looks at the whole folder, under its lock when the caller holds it or a
// lock file is there to take (none is made), with keys the caller derived.
// A lock taken here stays with `folder` (VaultFolder::unlock lets it go):
// a library call that loads or stores would wait for it in vain.
FolderLook look_at_folder(tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys);

// The words for what a node that is no regular file is: "a symbolic link",
// "a FIFO", "a directory", ...
const char *kind_words(mode_t mode);

// Why the Vault's lock was not taken or used, for the one line: the errno of
// FileLock::error() or of a failed load or store, in words.
std::string lock_failure(int error);

}  // namespace tarvpki_tools
