// SPDX-License-Identifier: ISC
#include "vault_folder.h"

#include "vault/folder.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarvpki_tools {
Node look_at(const char *path)
{
    struct stat st {};
    if (::lstat(path, &st) != 0)
        return {errno == ENOENT ? Node::missing : Node::unknown, errno, 0, 0, 0};
    return {S_ISREG(st.st_mode) ? Node::regular : Node::other, 0, st.st_dev, st.st_ino, st.st_mode};
}

const char *kind_words(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFDIR:
        return "a directory";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    default:
        return "no regular file";
    }
}

std::string lock_failure(int error)
{
    const std::string lock = std::string(tarvpki::vault_folder) + "/" + tarvpki::vault_lock_name;
    if (error == EWOULDBLOCK)
        return "another process holds the Vault's lock (" + lock + ") and did not let go within " +
               std::to_string(tarvpki::lock_wait_ms / 1000) + " s: nothing was changed; try again once it is done";
    if (error == EPERM)
        return "the Vault's lock file " + lock + " is unfit to lock (it must be root's alone: a regular file of "
               "one link, mode 0600), so the library touches nothing: see tarvpki status (nothing was changed)";
    if (error == EACCES)
        return "permission denied opening the Vault's lock " + lock + ": it is root's (run as root; nothing was "
               "changed)";
    return "cannot take the Vault's lock " + lock + ": " + std::strerror(error) + " (nothing was changed)";
}

}  // namespace tarvpki_tools
