/* SPDX-License-Identifier: ISC */
/* Preload that records, in order, every file system call of the program
 * that changes the Vault folder (/.system_info, or $TARVTRACE_FOLDER) or a
 * file in it, so that a test can replay the calls and work out what a power
 * cut at any point would have left on the disk. It changes no call.
 *
 * $TARVTRACE_LOG names the file the lines are appended to; without it the
 * preload records nothing. One line per call that succeeded, words split by
 * one space, NAME a file name in the folder ("." for the folder itself), FD
 * the descriptor number, FLAGS and MODE in hexadecimal:
 *   open NAME FLAGS FD CREATED   CREATED 1 when the call made the file (also
 *                                for mkstemp and mkostemp)
 *   write FD OFFSET HEX          the bytes that reached the file, at OFFSET
 *   truncate FD LENGTH
 *   fsync FD                     fdatasync is recorded as fsync
 *   close FD
 *   rename FROM TO FLAGS         renameat2's flags (0 for rename)
 *   unlink NAME
 *   link FROM TO
 *   mkdir NAME
 *   owner NAME|FD                chown, fchown, chmod, fchmod: metadata only
 *   note TEXT                    what tarvtrace_note was given
 * A call that leaves the folder for another, or comes into it from another,
 * is recorded as "outside CALL", so that the test can refuse a trace it
 * cannot replay. Descriptors are followed from open to close; dup is not.
 */
#undef _FILE_OFFSET_BITS /* each 64-bit variant is defined under its own name */
#define _GNU_SOURCE
#include "next_definition.h"
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { max_fds = 1024, max_name = 256 };
enum tracked { untracked, folder_fd, file_fd };

static struct {
    int kind;
    int sync; /* opened with O_SYNC or O_DSYNC: every write is durable at once */
} fds[max_fds];

static int log_fd = -1;
static char folder[max_name] = "/.system_info";

__attribute__((constructor)) static void start(void)
{
    const char *log = getenv("TARVTRACE_LOG");
    const char *watched = getenv("TARVTRACE_FOLDER");
    if (watched != NULL && strlen(watched) < sizeof folder)
        strcpy(folder, watched);
    if (log != NULL)
        log_fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

/* One line, written with one system call so that it cannot interleave. */
static void record(const char *format, ...)
{
    if (log_fd < 0)
        return;
    const int saved = errno;
    char line[1400];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n > 0 && (size_t)n < sizeof line - 1) {
        line[n++] = '\n';
        syscall(SYS_write, log_fd, line, (size_t)n);
    }
    errno = saved;
}

void tarvtrace_note(const char *text) { record("note %s", text); }

static int tracked_kind(int fd) { return fd >= 0 && fd < max_fds ? fds[fd].kind : untracked; }

/* What a path names: 1 with `name` set ("." for the folder) when it is the
 * folder or a file right in it; 0 when it is elsewhere. */
static int in_folder(int dirfd, const char *path, char name[max_name])
{
    if (path == NULL)
        return 0;
    const char *rest = NULL;
    const size_t length = strlen(folder);
    if (path[0] == '/') {
        if (strncmp(path, folder, length) != 0 || (path[length] != '/' && path[length] != '\0'))
            return 0;
        rest = path + length;
        while (*rest == '/')
            rest++;
    } else if (tracked_kind(dirfd) == folder_fd) {
        rest = path;
    } else {
        return 0;
    }
    if (*rest == '\0' || strcmp(rest, ".") == 0) {
        strcpy(name, ".");
        return 1;
    }
    if (strchr(rest, '/') != NULL || strlen(rest) >= max_name)
        return 0;
    strcpy(name, rest);
    return 1;
}

/* The definition after this preload, looked up once into *slot. */
static void *definition(void **slot, const char *symbol) { return next_definition_once(slot, "libtarvtrace", symbol); }

static int exists(int dirfd, const char *path)
{
    struct stat st;
    return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static int opened(int dirfd, const char *path, int flags, int made, int fd)
{
    char name[max_name];
    if (fd < 0 || fd >= max_fds || !in_folder(dirfd, path, name))
        return fd;
    const int saved = errno;
    struct stat st;
    const int is_folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    fds[fd].kind = is_folder ? folder_fd : file_fd;
    fds[fd].sync = (flags & (O_SYNC | O_DSYNC)) != 0;
    record("open %s %x %d %d", name, (unsigned)flags, fd, made);
    errno = saved;
    return fd;
}

static int open_traced(int dirfd, const char *path, int flags, mode_t mode)
{
    static void *slot;
    const __typeof__(&openat) real = definition(&slot, "openat");
    const int made = (flags & O_CREAT) != 0 && !exists(dirfd, path);
    return opened(dirfd, path, flags, made, real(dirfd, path, flags, mode));
}

static mode_t mode_argument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, unsigned) : 0;
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_traced(AT_FDCWD, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_traced(AT_FDCWD, path, flags | O_LARGEFILE, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_traced(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_traced(dirfd, path, flags | O_LARGEFILE, mode);
}

int creat(const char *path, mode_t mode) { return open_traced(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

/* mkstemp and its kind open the file they name inside the C library, where
 * no wrapper above sees it: the file is recorded as made by them. */
static int made_temporary(char *path, int flags, int fd)
{
    return opened(AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL | flags, 1, fd);
}

int mkostemp(char *path, int flags)
{
    static void *slot;
    const __typeof__(&mkostemp) real = definition(&slot, "mkostemp");
    return made_temporary(path, flags, real(path, flags));
}

int mkostemp64(char *path, int flags)
{
    static void *slot;
    const __typeof__(&mkostemp64) real = definition(&slot, "mkostemp64");
    return made_temporary(path, flags | O_LARGEFILE, real(path, flags));
}

int mkstemp(char *path)
{
    static void *slot;
    const __typeof__(&mkstemp) real = definition(&slot, "mkstemp");
    return made_temporary(path, 0, real(path));
}

int mkstemp64(char *path)
{
    static void *slot;
    const __typeof__(&mkstemp64) real = definition(&slot, "mkstemp64");
    return made_temporary(path, O_LARGEFILE, real(path));
}

/* Records the bytes written, in hexadecimal (a Vault file is 512 bytes),
 * and passes on the write's result. */
static ssize_t wrote(int fd, off_t offset, const void *bytes, ssize_t count)
{
    if (count <= 0 || tracked_kind(fd) != file_fd)
        return count;
    static const char digits[] = "0123456789abcdef";
    char text[1200];
    const ssize_t shown = count < 512 ? count : 512;
    for (ssize_t i = 0; i < shown; i++) {
        text[2 * i] = digits[((const unsigned char *)bytes)[i] >> 4];
        text[2 * i + 1] = digits[((const unsigned char *)bytes)[i] & 15];
    }
    text[2 * shown] = '\0';
    if (shown < count)
        record("outside write-longer-than-512");
    record("write %d %lld %s", fd, (long long)offset, text);
    if (fds[fd].sync)
        record("fsync %d", fd);
    return count;
}

ssize_t write(int fd, const void *bytes, size_t count)
{
    static void *slot;
    const __typeof__(&write) real = definition(&slot, "write");
    const off_t at = tracked_kind(fd) == file_fd ? lseek(fd, 0, SEEK_CUR) : 0;
    return wrote(fd, at, bytes, real(fd, bytes, count));
}

ssize_t pwrite(int fd, const void *bytes, size_t count, off_t at)
{
    static void *slot;
    return wrote(fd, at, bytes, ((__typeof__(&pwrite))definition(&slot, "pwrite"))(fd, bytes, count, at));
}

ssize_t pwrite64(int fd, const void *bytes, size_t count, off64_t at)
{
    static void *slot;
    return wrote(fd, (off_t)at, bytes, ((__typeof__(&pwrite64))definition(&slot, "pwrite64"))(fd, bytes, count, at));
}

static int truncated(int fd, long long length, int result)
{
    if (result == 0 && tracked_kind(fd) == file_fd)
        record("truncate %d %lld", fd, length);
    return result;
}

int ftruncate(int fd, off_t length)
{
    static void *slot;
    const __typeof__(&ftruncate) real = definition(&slot, "ftruncate");
    return truncated(fd, (long long)length, real(fd, length));
}

int ftruncate64(int fd, off64_t length)
{
    static void *slot;
    const __typeof__(&ftruncate64) real = definition(&slot, "ftruncate64");
    return truncated(fd, (long long)length, real(fd, length));
}

static int synced(int fd, int result)
{
    if (result == 0 && tracked_kind(fd) != untracked)
        record("fsync %d", fd);
    return result;
}

int fsync(int fd)
{
    static void *slot;
    const __typeof__(&fsync) real = definition(&slot, "fsync");
    return synced(fd, real(fd));
}

int fdatasync(int fd)
{
    static void *slot;
    const __typeof__(&fdatasync) real = definition(&slot, "fdatasync");
    return synced(fd, real(fd));
}

int close(int fd)
{
    static void *slot;
    const __typeof__(&close) real = definition(&slot, "close");
    const int kind = tracked_kind(fd);
    if (kind != untracked) {
        fds[fd].kind = untracked;
        record("close %d", fd);
    }
    return real(fd);
}

static int moved(int from_dir, const char *from, int to_dir, const char *to, unsigned flags, int result)
{
    char old_name[max_name], new_name[max_name];
    const int old_in = in_folder(from_dir, from, old_name), new_in = in_folder(to_dir, to, new_name);
    if (result == 0 && old_in && new_in)
        record("rename %s %s %x", old_name, new_name, flags);
    else if (result == 0 && (old_in || new_in))
        record("outside rename");
    return result;
}

int rename(const char *from, const char *to)
{
    static void *slot;
    const __typeof__(&rename) real = definition(&slot, "rename");
    return moved(AT_FDCWD, from, AT_FDCWD, to, 0, real(from, to));
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    static void *slot;
    const __typeof__(&renameat) real = definition(&slot, "renameat");
    return moved(from_dir, from, to_dir, to, 0, real(from_dir, from, to_dir, to));
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    static void *slot;
    const __typeof__(&renameat2) real = definition(&slot, "renameat2");
    return moved(from_dir, from, to_dir, to, flags, real(from_dir, from, to_dir, to, flags));
}

static int removed(int dirfd, const char *path, int result)
{
    char name[max_name];
    if (result == 0 && in_folder(dirfd, path, name))
        record("unlink %s", name);
    return result;
}

int unlink(const char *path)
{
    static void *slot;
    const __typeof__(&unlink) real = definition(&slot, "unlink");
    return removed(AT_FDCWD, path, real(path));
}

int unlinkat(int dirfd, const char *path, int flags)
{
    static void *slot;
    const __typeof__(&unlinkat) real = definition(&slot, "unlinkat");
    return removed(dirfd, path, real(dirfd, path, flags));
}

int rmdir(const char *path)
{
    static void *slot;
    const __typeof__(&rmdir) real = definition(&slot, "rmdir");
    return removed(AT_FDCWD, path, real(path));
}

static int linked(int from_dir, const char *from, int to_dir, const char *to, int result)
{
    char old_name[max_name], new_name[max_name];
    const int old_in = in_folder(from_dir, from, old_name), new_in = in_folder(to_dir, to, new_name);
    if (result == 0 && old_in && new_in)
        record("link %s %s", old_name, new_name);
    else if (result == 0 && new_in)
        record("outside link");
    return result;
}

int link(const char *from, const char *to)
{
    static void *slot;
    const __typeof__(&link) real = definition(&slot, "link");
    return linked(AT_FDCWD, from, AT_FDCWD, to, real(from, to));
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    static void *slot;
    const __typeof__(&linkat) real = definition(&slot, "linkat");
    return linked(from_dir, from, to_dir, to, real(from_dir, from, to_dir, to, flags));
}

int symlink(const char *target, const char *path)
{
    static void *slot;
    const __typeof__(&symlink) real = definition(&slot, "symlink");
    char name[max_name];
    const int result = real(target, path);
    if (result == 0 && in_folder(AT_FDCWD, path, name))
        record("outside symlink");
    return result;
}

static int made_folder(int dirfd, const char *path, int result)
{
    char name[max_name];
    if (result == 0 && in_folder(dirfd, path, name))
        record("mkdir %s", name);
    return result;
}

int mkdir(const char *path, mode_t mode)
{
    static void *slot;
    const __typeof__(&mkdir) real = definition(&slot, "mkdir");
    return made_folder(AT_FDCWD, path, real(path, mode));
}

int mkdirat(int dirfd, const char *path, mode_t mode)
{
    static void *slot;
    const __typeof__(&mkdirat) real = definition(&slot, "mkdirat");
    return made_folder(dirfd, path, real(dirfd, path, mode));
}

static int owned_path(int dirfd, const char *path, int result)
{
    char name[max_name];
    if (result == 0 && in_folder(dirfd, path, name))
        record("owner %s", name);
    return result;
}

static int owned_fd(int fd, int result)
{
    if (result == 0 && tracked_kind(fd) != untracked)
        record("owner %d", fd);
    return result;
}

int chown(const char *path, uid_t owner, gid_t group)
{
    static void *slot;
    const __typeof__(&chown) real = definition(&slot, "chown");
    return owned_path(AT_FDCWD, path, real(path, owner, group));
}

int chmod(const char *path, mode_t mode)
{
    static void *slot;
    const __typeof__(&chmod) real = definition(&slot, "chmod");
    return owned_path(AT_FDCWD, path, real(path, mode));
}

int fchownat(int dirfd, const char *path, uid_t owner, gid_t group, int flags)
{
    static void *slot;
    const __typeof__(&fchownat) real = definition(&slot, "fchownat");
    return owned_path(dirfd, path, real(dirfd, path, owner, group, flags));
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
    static void *slot;
    const __typeof__(&fchmodat) real = definition(&slot, "fchmodat");
    return owned_path(dirfd, path, real(dirfd, path, mode, flags));
}

int fchown(int fd, uid_t owner, gid_t group)
{
    static void *slot;
    const __typeof__(&fchown) real = definition(&slot, "fchown");
    return owned_fd(fd, real(fd, owner, group));
}

int fchmod(int fd, mode_t mode)
{
    static void *slot;
    const __typeof__(&fchmod) real = definition(&slot, "fchmod");
    return owned_fd(fd, real(fd, mode));
}
