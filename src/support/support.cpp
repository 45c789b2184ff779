// SPDX-License-Identifier: ISC
#include "support.h"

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

int sys_chown_root(const char *path)
{
    errno = 0;
    return ::chown(path, 0, 0);
}

int sys_chmod(const char *path, mode_t mode)
{
    errno = 0;
    return ::chmod(path, mode);
}

FolderLock::FolderLock(const char *dir) : folder_(sys_open(dir, O_RDONLY | O_DIRECTORY)), error_(0)
{
    if (!folder_) {
        error_ = errno;
        return;
    }
    constexpr int step_ms = 5;
    const timespec step{0, step_ms * 1000 * 1000};
    for (int waited = 0;; waited += step_ms) {
        errno = 0;
        if (::flock(folder_.get(), LOCK_EX | LOCK_NB) == 0)
            return;
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= folder_lock_wait_ms) {
            error_ = errno == EINTR ? EWOULDBLOCK : errno;
            return;
        }
        ::nanosleep(&step, nullptr);
    }
}

// Unlocked before the close, so that even a close that failed lets go.
FolderLock::~FolderLock()
{
    if (error_ == 0)
        ::flock(folder_.get(), LOCK_UN);
}

namespace {

constexpr std::size_t suffix_bytes = 6;
constexpr std::size_t suffix_digits = suffix_bytes * 2;
constexpr std::size_t max_path = 64;

// `path` + "." + 12 random hexadecimal digits; false when it does not fit.
bool temporary_name(const char *path, std::array<char, max_path> &name)
{
    std::array<unsigned char, suffix_bytes> random{};
    randombytes_buf(random.data(), random.size());
    std::array<char, suffix_digits + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
    const int n = std::snprintf(name.data(), name.size(), "%s.%s", path, hex.data());
    return n > 0 && static_cast<std::size_t>(n) < name.size();
}

// Whether `entry` is a name temporary_name gives for the file `base`.
bool is_temporary_of(const char *entry, const char *base)
{
    const std::size_t base_size = std::strlen(base);
    if (std::strlen(entry) != base_size + 1 + suffix_digits || std::strncmp(entry, base, base_size) != 0 ||
        entry[base_size] != '.')
        return false;
    for (const char *digit = entry + base_size + 1; *digit != '\0'; ++digit)
        if (std::strchr("0123456789abcdef", *digit) == nullptr)
            return false;
    return true;
}

// Removes what interrupted replacements of `path` left in the folder, read
// through the lock's descriptor with a buffer on the stack: a flush pays a
// few system calls for it, not a directory stream. Best effort: a leftover
// that stays is only a stray file, never the Vault.
void remove_leftovers(const FolderLock &folder, const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const char *base = slash == nullptr ? path : slash + 1;
    if (::lseek(folder.fd(), 0, SEEK_SET) != 0)
        return;
    alignas(dirent64) std::array<char, 2048> entries;
    for (;;) {
        const ssize_t got = ::getdents64(folder.fd(), entries.data(), entries.size());
        if (got <= 0)
            return;
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries.data() + at);
            if (is_temporary_of(entry->d_name, base))
                ::unlinkat(folder.fd(), entry->d_name, 0);
            at += entry->d_reclen;
        }
    }
}

ReplaceOutcome failed_at(ReplaceStep step, int error) { return {step, error}; }

}  // namespace

ReplaceOutcome replace_file(const FolderLock &folder, const char *path,
                            std::span<const unsigned char> bytes, mode_t mode)
{
    remove_leftovers(folder, path);
    std::array<char, max_path> new_name{};
    if (!temporary_name(path, new_name))
        return failed_at(ReplaceStep::create, ENAMETOOLONG);

    // fsync below makes the content durable before the rename; synchronous
    // writes on top of it would only sync twice.
    UniqueFd file(sys_open(new_name.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode));
    if (!file)
        return failed_at(ReplaceStep::create, errno);

    // From here until the rename the new file is ours to remove on failure.
    auto abandon = [&](ReplaceStep step, int error) {
        ::unlink(new_name.data());
        return failed_at(step, error);
    };

    // Root's with the whole mode before anyone can see it at `path` (the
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
    if (::rename(new_name.data(), path) != 0)
        return abandon(ReplaceStep::rename, errno);

    errno = 0;
    if (::fsync(folder.fd()) != 0)
        return failed_at(ReplaceStep::sync_folder, errno);
    return {ReplaceStep::done, 0};
}

}  // namespace tarvpki
