// SPDX-License-Identifier: ISC
#include "vault_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarvpki_tools {
namespace {

constexpr int lock_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

long elapsed_us(const timespec &since)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000000 + (now.tv_nsec - since.tv_nsec) / 1000;
}

}  // namespace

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

VaultLock::VaultLock()
{
    folder_ = ::open(vault_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
        error_ = errno;
        return;
    }
    lock_ = ::openat(folder_, lock_name, lock_flags | O_CREAT, 0600);
    if (lock_ < 0) {
        error_ = errno;
        return;
    }
    // A stopped holder must not hang the command: a bounded wait, with
    // pauses from 50 us growing to 1 ms, as the library waits.
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (long pause_us = 50;; pause_us = std::min(pause_us * 2, 1000L)) {
        if (::flock(lock_, LOCK_EX | LOCK_NB) == 0)
            return;
        if ((errno != EWOULDBLOCK && errno != EINTR) || elapsed_us(start) >= lock_wait_ms * 1000) {
            error_ = errno == EINTR ? EWOULDBLOCK : errno;
            return;
        }
        const timespec pause{0, pause_us * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

VaultLock::~VaultLock()
{
    if (lock_ >= 0)
        ::close(lock_);  // lets go of the lock
    if (folder_ >= 0)
        ::close(folder_);
}

std::string lock_failure(int error)
{
    const std::string lock = std::string(vault_folder) + "/" + lock_name;
    if (error == EWOULDBLOCK)
        return "another process holds the Vault's lock (" + lock + ") and did not let go within 2 s: nothing was "
               "changed; try again once it is done";
    if (error == EACCES || error == EPERM)
        return "permission denied opening the Vault's lock " + lock + ": it is root's (run as root; nothing was "
               "changed)";
    return "cannot take the Vault's lock " + lock + ": " + std::strerror(error) + " (nothing was changed)";
}

bool lock_held_now()
{
    const std::string lock = std::string(vault_folder) + "/" + lock_name;
    const int fd = ::open(lock.c_str(), lock_flags);
    if (fd < 0)
        return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace tarvpki_tools
