// SPDX-License-Identifier: ISC
#include "support.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tarvpki {

UniqueFd::~UniqueFd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int UniqueFd::close()
{
    const int fd = fd_;
    fd_ = -1;
    errno = 0;
    return ::close(fd);
}

UniqueFile::UniqueFile(const char *path) : file_(std::fopen(path, "re")) {}

UniqueFile::~UniqueFile()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

int sys_open(const char *path, int flags, mode_t mode)
{
    errno = 0;
    return ::open(path, flags | O_CLOEXEC, mode);
}

int sys_fstat(int fd, struct stat *st)
{
    errno = 0;
    return ::fstat(fd, st);
}

ssize_t sys_read(int fd, std::span<unsigned char> bytes)
{
    errno = 0;
    return ::read(fd, bytes.data(), bytes.size());
}

Folder::Folder(const char *path) : fd_(sys_open(path, O_RDONLY | O_DIRECTORY)), error_(fd_ ? 0 : errno) {}

namespace {

int open_lock_file(const Folder &folder, const char *name)
{
    if (!folder) {
        errno = folder.error();
        return -1;
    }
    errno = 0;
    return ::openat(folder.fd(), name, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
}

}  // namespace

FileLock::FileLock(const Folder &folder, const char *name)
    : file_(open_lock_file(folder, name)), error_(file_ ? 0 : errno)
{
    if (error_ != 0)
        return;
    // A lock held for microseconds is taken within microseconds; a long one
    // costs at most 1 ms of oversleep per try.
    constexpr long first_pause_ns = 50 * 1000;
    constexpr long longest_pause_ns = 1000 * 1000;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (long pause_ns = first_pause_ns;; pause_ns = std::min(pause_ns * 2, longest_pause_ns)) {
        errno = 0;
        if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0)
            return;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error_ = errno;
            return;
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited_ms >= lock_wait_ms) {
            error_ = EWOULDBLOCK;
            return;
        }
        const timespec pause{0, pause_ns};
        ::nanosleep(&pause, nullptr);
    }
}

// Unlocked before the close, so that even a close that failed lets go.
FileLock::~FileLock()
{
    if (error_ == 0)
        ::flock(file_.get(), LOCK_UN);
}

namespace {

constexpr std::size_t suffix_bytes = 6;
constexpr std::size_t suffix_digits = suffix_bytes * 2;
constexpr std::size_t max_name = 64;
constexpr const char *temporary_mark = ".tmp-";

// "." + name + ".tmp-" + 12 random hexadecimal digits; false when it does not fit.
bool temporary_name(const char *name, std::array<char, max_name> &temporary)
{
    std::array<unsigned char, suffix_bytes> random{};
    randombytes_buf(random.data(), random.size());
    std::array<char, suffix_digits + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
    const int n = std::snprintf(temporary.data(), temporary.size(), ".%s%s%s", name, temporary_mark, hex.data());
    return n > 0 && static_cast<std::size_t>(n) < temporary.size();
}

// Whether `entry` is a name temporary_name gives for `name`: nothing else is
// ever removed, whatever it is called.
bool is_temporary_of(const char *entry, const char *name)
{
    const std::size_t name_size = std::strlen(name);
    const std::size_t mark_size = std::strlen(temporary_mark);
    if (std::strlen(entry) != 1 + name_size + mark_size + suffix_digits || entry[0] != '.' ||
        std::strncmp(entry + 1, name, name_size) != 0 ||
        std::strncmp(entry + 1 + name_size, temporary_mark, mark_size) != 0)
        return false;
    for (const char *digit = entry + 1 + name_size + mark_size; *digit != '\0'; ++digit)
        if (std::strchr("0123456789abcdef", *digit) == nullptr)
            return false;
    return true;
}

// Removes what interrupted replacements of `name` left in the folder, read
// through the folder's descriptor with a buffer on the stack: a flush pays a
// few system calls for it, not a directory stream. Best effort: a leftover
// that stays is only a stray file, never the Vault.
void remove_leftovers(const Folder &folder, const char *name)
{
    if (::lseek(folder.fd(), 0, SEEK_SET) != 0)
        return;
    alignas(dirent64) std::array<char, 2048> entries;
    for (;;) {
        const ssize_t got = ::getdents64(folder.fd(), entries.data(), entries.size());
        if (got <= 0)
            return;
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries.data() + at);
            if (is_temporary_of(entry->d_name, name))
                ::unlinkat(folder.fd(), entry->d_name, 0);
            at += entry->d_reclen;
        }
    }
}

ReplaceOutcome failed_at(ReplaceStep step, int error) { return {step, error}; }

}  // namespace

ReplaceOutcome replace_file(const Folder &folder, const char *name, std::span<const unsigned char> bytes, mode_t mode)
{
    remove_leftovers(folder, name);
    std::array<char, max_name> new_name{};
    if (!temporary_name(name, new_name))
        return failed_at(ReplaceStep::create, ENAMETOOLONG);

    // fsync below makes the content durable before the rename; synchronous
    // writes on top of it would only sync twice.
    errno = 0;
    UniqueFd file(::openat(folder.fd(), new_name.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file)
        return failed_at(ReplaceStep::create, errno);

    // From here until the rename the new file is ours to remove on failure.
    auto abandon = [&](ReplaceStep step, int error) {
        ::unlinkat(folder.fd(), new_name.data(), 0);
        return failed_at(step, error);
    };

    // Root's with the whole mode before anyone can see it at `name` (the
    // creation mode passed through the umask, the owner was the caller's).
    // A failure here is the caller's to see when it applies them again.
    [[maybe_unused]] const int owner = ::fchown(file.get(), 0, 0);
    [[maybe_unused]] const int permissions = ::fchmod(file.get(), mode);

    errno = 0;
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) {
        const int error = written < 0 ? errno : EIO;
        return abandon(ReplaceStep::write, error);
    }
    errno = 0;
    if (::fsync(file.get()) != 0)
        return abandon(ReplaceStep::fsync, errno);
    if (file.close() != 0)
        return abandon(ReplaceStep::close, errno);

    errno = 0;
    if (::renameat(folder.fd(), new_name.data(), folder.fd(), name) != 0)
        return abandon(ReplaceStep::rename, errno);

    errno = 0;
    if (::fsync(folder.fd()) != 0)
        return failed_at(ReplaceStep::sync_folder, errno);
    return {ReplaceStep::done, 0};
}

}  // namespace tarvpki
