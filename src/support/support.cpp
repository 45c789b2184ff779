// SPDX-License-Identifier: ISC
#include "support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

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

UniqueFd &UniqueFd::operator=(UniqueFd &&other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

int UniqueFd::close()
{
    const int fd = fd_;
    fd_ = -1;
    return sys(::close, fd);
}

Folder::Folder(const char *path)
    : fd_(sys(::open, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)), error_(fd_ ? 0 : errno) {}

void for_each_name(const Folder &folder, void (*visit)(void *context, const char *name), void *context)
{
    if (!folder || ::lseek(folder.fd(), 0, SEEK_SET) != 0)
        return;
    alignas(dirent64) std::array<char, 2048> entries;
    for (;;) {
        const ssize_t got = ::getdents64(folder.fd(), entries.data(), entries.size());
        if (got <= 0)
            return;
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(entries.data() + at);
            visit(context, entry->d_name);
            at += entry->d_reclen;
        }
    }
}

bool lock_file_fit(const struct stat &st)
{
    constexpr mode_t root_only = 0600;
    return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 && (st.st_mode & 07777 & ~root_only) == 0;
}

namespace {

// The lock file, opened, and made first when it is missing and `missing`
// says so. -1 with errno set.
int open_lock_file(const Folder &folder, const char *name, LockFile missing)
{
    if (!folder) {
        errno = folder.error();
        return -1;
    }
    const int create = missing == LockFile::create ? O_CREAT : 0;
    return sys(::openat, folder.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | create,
               mode_t{0600});
}

// Whether the whole wait has passed since start: counted in nanoseconds, so
// that no rounding ends it early.
bool waited_out(const timespec &start)
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waited_ns = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    return waited_ns >= lock_wait_ms * 1000000LL;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

FileLock::FileLock(const Folder &folder, const char *name, LockFile missing)
    : file_(-1)
{
    // A lock held for microseconds is taken within microseconds; a long one
    // costs at most 1 ms of oversleep per try.
    constexpr long first_pause_ns = 50 * 1000;
    constexpr long longest_pause_ns = 1000 * 1000;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    long pause_ns = first_pause_ns;
    for (;;) {
        file_ = UniqueFd(open_lock_file(folder, name, missing));
        if (!file_ || sys(::fstat, file_.get(), &seen_) != 0) {
            error_ = errno;
            return;
        }
        if (!lock_file_fit(seen_)) {
            error_ = EPERM;
            return;
        }
        for (;; pause_ns = std::min(pause_ns * 2, longest_pause_ns)) {
            if (sys(::flock, file_.get(), LOCK_EX | LOCK_NB) == 0)
                break;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error_ = errno;
                return;
            }
            if (waited_out(start)) {
                error_ = EWOULDBLOCK;
                return;
            }
            const timespec pause{0, pause_ns};
            ::nanosleep(&pause, nullptr);
        }
        // The lock holds only while the name still names the locked file:
        // one renamed over it since the open is the lock the others take.
        struct stat now {};
        if (sys(::fstatat, folder.fd(), name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, seen_))
            return;
        if (waited_out(start)) {
            error_ = EWOULDBLOCK;
            return;
        }
    }
}

namespace {

constexpr std::size_t suffix_digits = 12;
constexpr std::size_t max_name = 64;
constexpr const char *temporary_mark = ".tmp-";
constexpr const char *own_digits = "000000000000";
static_assert(std::string_view(own_digits).size() == suffix_digits);

// "." + name + ".tmp-" + the replacement's own 12 digits; false when it does not fit.
bool temporary_name(const char *name, std::array<char, max_name> &temporary)
{
    const int n = std::snprintf(temporary.data(), temporary.size(), ".%s%s%s", name, temporary_mark, own_digits);
    return n > 0 && static_cast<std::size_t>(n) < temporary.size();
}

// Whether `entry` is of the temporary form for `name`: nothing else is ever
// removed, whatever it is called.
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

// Removes what interrupted replacements of `name` left in the folder. Best
// effort: a leftover that stays is only a stray file, never the Vault.
void remove_leftovers(const Folder &folder, const char *name)
{
    struct Leftovers {
        const Folder &folder;
        const char *name;
    } leftovers{folder, name};
    for_each_name(
        folder,
        [](void *context, const char *entry) {
            const auto &of = *static_cast<const Leftovers *>(context);
            if (is_temporary_of(entry, of.name))
                ::unlinkat(of.folder.fd(), entry, 0);
        },
        &leftovers);
}

constexpr int new_file_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// The new file, created exclusively; a leftover at its name sends the
// leftovers away first.
int create_new_file(const Folder &folder, const char *name, const char *new_name, mode_t mode)
{
    const int fd = sys(::openat, folder.fd(), new_name, new_file_flags, mode);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    remove_leftovers(folder, name);
    return sys(::openat, folder.fd(), new_name, new_file_flags, mode);
}

ReplaceOutcome failed_at(ReplaceStep step, int error) { return {step, error}; }

}  // namespace

ReplaceOutcome replace_file(const Folder &folder, const char *name, std::span<const unsigned char> bytes, mode_t mode)
{
    std::array<char, max_name> new_name{};
    if (!temporary_name(name, new_name))
        return failed_at(ReplaceStep::create, ENAMETOOLONG);

    // fsync below makes the content durable before the rename; synchronous
    // writes on top of it would only sync twice.
    UniqueFd file(create_new_file(folder, name, new_name.data(), mode));
    if (!file)
        return failed_at(ReplaceStep::create, errno);

    // From here until the rename the new file is ours to remove on failure.
    auto abandon = [&](ReplaceStep step, int error) {
        ::unlinkat(folder.fd(), new_name.data(), 0);
        return failed_at(step, error);
    };

    // Root's with the whole mode before anyone can see it at `name`: the
    // creation mode passed through the umask, and the owner is the
    // caller's (and the group may be the folder's). What is so already is
    // left as it is.
    struct stat made {};
    const bool examined = sys(::fstat, file.get(), &made) == 0;
    const bool owner_failed =
        (!examined || made.st_uid != 0 || made.st_gid != 0) && sys(::fchown, file.get(), uid_t{0}, gid_t{0}) != 0;
    const bool mode_failed = (!examined || (made.st_mode & 07777) != mode) && sys(::fchmod, file.get(), mode) != 0;

    const ssize_t written = sys(::write, file.get(), bytes.data(), bytes.size());
    if (written < 0 || static_cast<std::size_t>(written) != bytes.size()) {
        const int error = written < 0 ? errno : EIO;
        return abandon(ReplaceStep::write, error);
    }
    if (sys(::fsync, file.get()) != 0)
        return abandon(ReplaceStep::fsync, errno);
    if (file.close() != 0)
        return abandon(ReplaceStep::close, errno);

    if (sys(::renameat, folder.fd(), new_name.data(), folder.fd(), name) != 0)
        return abandon(ReplaceStep::rename, errno);

    if (sys(::fsync, folder.fd()) != 0)
        return {ReplaceStep::sync_folder, errno, owner_failed, mode_failed};
    return {ReplaceStep::done, 0, owner_failed, mode_failed};
}

}  // namespace tarvpki
