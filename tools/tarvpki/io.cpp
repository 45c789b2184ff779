// SPDX-License-Identifier: ISC
// Reading a command's input and writing its output: bounded, into memory
// that is wiped, and into files that are never left half written.
#include "cli.h"

#include "vault_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvpki_cli {
namespace {

// A descriptor closed on every path.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now, for a caller that judges the result.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

constexpr std::size_t first_chunk = 65536;

std::string errno_text(int error) { return std::strerror(error); }

// Reads fd to its end into input, at most limit + 1 bytes (one more shows
// that the input is too long). 0, or the errno of the failed read; ENOMEM
// when the memory for the input cannot be allocated.
int read_bounded(int fd, std::uint64_t limit, std::uint64_t expected, SecretBytes &input)
{
    const std::uint64_t most = limit + 1;
    const std::uint64_t first = std::min(expected + 1, most);
    if (expected != 0 && (first > SIZE_MAX || !input.reserve(static_cast<std::size_t>(first))))
        return ENOMEM;
    for (;;) {
        if (input.spare().empty()) {
            const std::uint64_t grown = std::min<std::uint64_t>(
                most, input.capacity() < first_chunk ? first_chunk : std::uint64_t{input.capacity()} * 2);
            if (grown > SIZE_MAX || !input.reserve(static_cast<std::size_t>(grown)))
                return ENOMEM;
        }
        const std::span<unsigned char> room = input.spare();
        const std::uint64_t left = most - input.size();
        const ssize_t n = ::read(fd, room.data(), static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), left)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        input.grow_into_spare(static_cast<std::size_t>(n));
        if (input.size() == most)
            return 0;
    }
}

bool write_all(int fd, std::span<const unsigned char> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool to_stdout(const Args &args) { return !args.has("-o") || *args.value("-o") == "-"; }

// Why the name may not be written, or empty. A link there is replaced, not
// followed, but only a link to a regular file that is none of this
// command's standard streams: /dev/stdout, /dev/stderr and their like are
// the system's links and stay. A FIFO, device, socket or folder is refused.
std::string unfit_output(const std::string &path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return {};
    if (!S_ISLNK(st.st_mode))
        return path + " exists and is " + tarvpki_tools::kind_words(st.st_mode) + ", not a regular file";
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0)
        return path + " is a link that leads nowhere: it is not replaced";
    if (!S_ISREG(target.st_mode))
        return path + " is a link to " + tarvpki_tools::kind_words(target.st_mode) + ": it is not replaced";
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && stream.st_dev == target.st_dev && stream.st_ino == target.st_ino)
            return path + " is a link to this command's standard input, output or error: it is not replaced";
    }
    return {};
}

}  // namespace

std::optional<SecretBytes> read_input(const Args &args, const InputLimit &limit, int &status)
{
    status = exit_failed;
    const bool from_stdin = args.positional.empty() || args.positional.front() == "-";
    const std::string name = from_stdin ? "standard input" : args.positional.front();
    const int raw = from_stdin ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        fail(args, exit_failed, "cannot open " + name + ": " + errno_text(errno));
        return std::nullopt;
    }
    const Fd owned(from_stdin ? -1 : raw);  // standard input stays open
    // A file says its size: a long one is refused before anything is read.
    struct stat st {};
    std::uint64_t expected = 0;
    if (::fstat(raw, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        expected = static_cast<std::uint64_t>(st.st_size);
    SecretBytes input;
    const int error = expected > limit.bytes ? 0 : read_bounded(raw, limit.bytes, expected, input);
    if (error == ENOMEM) {
        fail(args, exit_failed, "cannot allocate the memory to read " + name);
        return std::nullopt;
    }
    if (error != 0) {
        fail(args, exit_failed, "cannot read " + name + ": " + errno_text(error));
        return std::nullopt;
    }
    if (expected > limit.bytes || input.size() > limit.bytes) {
        const std::string detail = name + " is longer than " + std::to_string(limit.bytes) + " bytes";
        status = exit_data;
        if (limit.code != 0)
            fail_code(args, exit_data, limit.code, detail);
        else
            fail(args, exit_data, detail);
        return std::nullopt;
    }
    status = exit_ok;
    return input;
}

bool binary_output_allowed(const Args &args)
{
    if (args.has("-o") || ::isatty(STDOUT_FILENO) != 1)
        return true;
    fail(args, exit_usage, "the output is binary and standard output is a terminal: give -o FILE, or -o - to "
                           "write it there anyway");
    return false;
}

bool write_output(const Args &args, std::span<const unsigned char> bytes)
{
    if (!to_stdout(args))
        return write_file(args, *args.value("-o"), bytes, true);
    // Through stdio, in order with the text the command printed.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
        fail(args, exit_failed, "cannot write standard output: " + errno_text(errno));
        return false;
    }
    return true;
}

bool write_file(const Args &args, const std::string &path, std::span<const unsigned char> bytes, bool replace)
{
    if (const std::string unfit = unfit_output(path); !unfit.empty()) {
        fail(args, exit_failed, unfit + " (for standard output give -o -)");
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "/." + base + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        fail(args, exit_failed, "cannot create a file in " + folder + ": " + errno_text(errno));
        return false;
    }
    const char *failed = nullptr;
    if (::fchmod(fd.get(), 0600) != 0)
        failed = "chmod";
    else if (!write_all(fd.get(), bytes))
        failed = "write";
    else if (::fsync(fd.get()) != 0)
        failed = "fsync";
    else if (fd.close() != 0)
        failed = "close";
    else if ((replace ? ::rename(temp.c_str(), path.c_str())
                      : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE)) != 0)
        failed = "rename";
    if (failed != nullptr) {
        const int error = errno;
        ::unlink(temp.c_str());
        fail(args, exit_failed, "cannot write " + path + " (" + failed + "): " + errno_text(error));
        return false;
    }
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        fail(args, exit_failed, path + " is written but its folder cannot be synced: " + errno_text(errno));
        return false;
    }
    return true;
}

}  // namespace tarvpki_cli
