// SPDX-License-Identifier: ISC
// What every subsystem leans on: owners that wipe secrets and close what was
// opened on every path, the errno discipline for system calls, and the one
// crash-safe way to replace a file.
#pragma once

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <span>

#include <sys/stat.h>
#include <sys/types.h>

namespace tarvpki {

// A fixed-size secret on the stack, zeroed on construction and wiped with
// sodium_memzero when it goes out of scope. Neither copyable nor movable, so
// the bytes live in exactly one place.
template <std::size_t N>
class SecretBuffer {
public:
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    ~SecretBuffer() { sodium_memzero(bytes_.data(), N); }

    unsigned char *data() { return bytes_.data(); }
    const unsigned char *data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<unsigned char, N> span() { return std::span<unsigned char, N>(bytes_); }
    std::span<const unsigned char, N> span() const { return std::span<const unsigned char, N>(bytes_); }
    void clear() { sodium_memzero(bytes_.data(), N); }

private:
    std::array<unsigned char, N> bytes_{};
};

// A secret object of type T (a hash state, say), wiped on scope exit.
template <typename T>
class Secret {
public:
    Secret() = default;
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    ~Secret() { sodium_memzero(&value_, sizeof value_); }
    T *get() { return &value_; }

private:
    T value_{};
};

// Guarded memory from sodium_malloc, released (and so wiped) with sodium_free.
class GuardedBytes {
public:
    explicit GuardedBytes(std::size_t size)
        : bytes_(static_cast<unsigned char *>(sodium_malloc(size))), size_(size) {}
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    ~GuardedBytes() { sodium_free(bytes_); }

    explicit operator bool() const { return bytes_ != nullptr; }
    unsigned char *data() { return bytes_; }
    std::size_t size() const { return size_; }

private:
    unsigned char *bytes_;
    std::size_t size_;
};

// An open descriptor, closed when the owner goes out of scope unless the
// caller closed it with close(), whose result is then the caller's to judge.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    // Closes what it held, then takes other's descriptor.
    UniqueFd &operator=(UniqueFd &&other) noexcept;
    ~UniqueFd();

    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    // Closes now (errno cleared first); 0 on success, -1 with errno set.
    int close();

private:
    int fd_;
};

// Every system or library call whose failure is examined goes through sys:
// errno is cleared first, so that errno afterwards belongs to this call.
// Every descriptor the library opens is close-on-exec: the callers' flags
// say O_CLOEXEC.
template <typename Call, typename... Args>
auto sys(Call call, Args... args)
{
    errno = 0;
    return call(args...);
}

// An open descriptor of a folder: every file step of the store and the
// migration runs relative to it (openat, fstatat, renameat2), so that a
// folder swapped under its path mid-call cannot redirect them, and the same
// steps run against any folder a test gives.
class Folder {
public:
    explicit Folder(const char *path);
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    explicit operator bool() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // errno of the open (ENOENT: no such folder); 0 when open.
    int error() const { return error_; }

private:
    UniqueFd fd_;
    int error_;
};

// Calls visit(context, name) for every name in the folder, read through
// its descriptor with a buffer on the stack (a few system calls, no
// directory stream). A read that fails ends the listing early.
void for_each_name(const Folder &folder, void (*visit)(void *context, const char *name), void *context);

// An exclusive flock on a lock file inside a folder, held by whoever
// examines, sets aside or replaces the files in it. The lock means something
// only while no one but root can open the file, so it is used only when it
// is a regular file owned by root, with one link and no right for anyone
// but its owner (mode 0600 as it is made; a umask may leave less, which
// root's open does not need); anything else at the name (a link, another
// owner, a second link, a mode that lets others in) is refused and left as
// it is. It is never opened through a link nor so that it could block, and
// never removed. With LockFile::create a missing file is made, mode 0600.
// Once locked, the descriptor is
// checked to be still the file at the name (device and inode): a file
// renamed over the name meanwhile is another lock, so the file is opened and
// locked again. Holding is bounded: a process waits at most `lock_wait_ms`
// in all for another's lock, retrying with a backoff that grows from about
// 50 µs to 1 ms, so a stopped process cannot hang every other caller. The
// lock goes with the descriptor's close: no unlock call is made for it.
inline constexpr int lock_wait_ms = 2000;
enum class LockFile { create, existing };
class FileLock {
public:
    FileLock(const Folder &folder, const char *name, LockFile missing = LockFile::create);
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    explicit operator bool() const { return error_ == 0; }
    // 0 when locked; else the errno of the failed call: of the folder's or
    // the lock file's open (ENOENT: no folder, or no lock file with
    // LockFile::existing; EROFS: a read-only folder without the file;
    // EACCES: not root; ELOOP: a link at the name), EWOULDBLOCK when
    // another process held the lock past the wait, or EPERM when the file
    // is unfit to lock (see unfit()).
    int error() const { return error_; }
    // What the lock file was when it was refused with EPERM.
    const struct stat &unfit() const { return seen_; }

private:
    UniqueFd file_;
    int error_ = 0;
    struct stat seen_ {};
};

// Whether a lock file found so may serve as the lock (see FileLock).
bool lock_file_fit(const struct stat &st);

// Replaces the file `name` inside `folder`, which the caller holds locked,
// with `bytes`, so that the name holds either its old content or the whole
// new content at any moment, also across a crash. The new file is
// "." + name + ".tmp-000000000000", created exclusively, never through a
// link. Under the lock no two replacements overlap, so a file at that name
// can only be what an interrupted replacement left: only when the create
// meets one are the leftovers removed, every name of exactly the form "." +
// name + ".tmp-" and 12 lower-case hexadecimal digits (earlier versions drew
// the digits at random; no other name is ever removed), and the create
// tried once more. The new file is written with one call, given to root
// (uid 0, gid 0) with `mode` through its descriptor where it is not so
// already, so that the name never shows a file of anyone else's, synced,
// closed, renamed over `name`, and the folder is synced so the rename is
// durable. The owner and mode are applied as well as they can be, and
// whether either failed is reported beside the outcome. A failure before
// the rename removes the new file. The step that failed is reported with
// the errno of its call; sync_folder means the new file is in place, but
// a power cut may still undo the rename.
enum class ReplaceStep { done, create, write, fsync, close, rename, sync_folder };
struct ReplaceOutcome {
    ReplaceStep failed;
    int error;                  // errno of the failing call; 0 when done
    bool owner_failed = false;  // the new file could not be given to root
    bool mode_failed = false;   // ... or given `mode`
};
ReplaceOutcome replace_file(const Folder &folder, const char *name, std::span<const unsigned char> bytes,
                            mode_t mode);

}  // namespace tarvpki
