// SPDX-License-Identifier: ISC
// The Vault folder as the project's commands see it: what lies at a name,
// looked at without following a link and without opening it, and words for
// the lock that the library takes for every load and store.
#pragma once

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace tarvpki_tools {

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

// Why the Vault's lock was not taken or used, for the one line: the errno of
// FileLock::error() or of a failed load or store, in words.
std::string lock_failure(int error);

}  // namespace tarvpki_tools
