// SPDX-License-Identifier: ISC
// Reading a command's input and writing its output: bounded, into memory
// that is wiped, and into files that are never left half written nor put in
// the Vault's folder.
#include "cli.h"

#include "folder_look.h"

#include "support/support.h"
#include "vault/folder.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

namespace tarvpki_cli {
namespace {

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

// Whether the terminal may show these bytes as they are: UTF-8 text of
// printable characters, tabs and line ends. Control characters (an escape
// sequence could act on the terminal), malformed UTF-8, and the controls
// that reorder text on the screen are binary here.
bool printable_text(std::span<const unsigned char> bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const unsigned char lead = bytes[at];
        if (lead < 0x80) {
            const bool crlf = lead == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n';
            if ((lead < 0x20 && lead != '\t' && lead != '\n' && !crlf) || lead == 0x7f)
                return false;
            ++at;
            continue;
        }
        const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
        if (length == 0 || lead > 0xf4 || at + length > bytes.size())
            return false;
        char32_t point = lead & (0x7f >> length);
        for (std::size_t i = 1; i < length; ++i) {
            if ((bytes[at + i] & 0xc0) != 0x80)
                return false;
            point = point << 6 | (bytes[at + i] & 0x3f);
        }
        constexpr std::array<char32_t, 4> shortest = {0, 0, 0x80, 0x800};
        const bool overlong = point < (length == 4 ? 0x10000 : shortest[length]);
        const bool surrogate = point >= 0xd800 && point <= 0xdfff;
        const bool c1_control = point >= 0x80 && point <= 0x9f;
        const bool reordering = (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
        if (overlong || surrogate || point > 0x10ffff || c1_control || reordering)
            return false;
        at += length;
    }
    return true;
}

// The folder an output file goes to, opened, and the file's name in it. The
// Vault's folder is refused whatever path leads there (a link, "..", a
// mount of it elsewhere): the folders are compared by device and inode, and
// every later step runs relative to the descriptor compared, so that a
// folder swapped under the path meanwhile cannot redirect them.
class OutputPlace {
public:
    explicit OutputPlace(const std::string &path)
        : name_(name_of(path)), folder_(folder_of(path).c_str())
    {
        if (name_.empty() || name_ == "." || name_ == "..") {
            refuse(exit_usage, path + " names a folder, not a file");
        } else if (!folder_) {
            refuse(exit_failed, "cannot open the folder " + folder_of(path) + ": " + errno_text(folder_.error()));
        } else if (in_vault_folder()) {
            refuse(exit_usage, path + " is in the Vault's folder " + tarvpki::vault_folder +
                                   ", where no output ever goes: give a file elsewhere (nothing was written)");
        }
    }

    // Empty, or why nothing may be written there, and the exit status.
    const std::string &refusal() const { return refusal_; }
    int status() const { return status_; }
    int fd() const { return folder_.fd(); }
    const std::string &name() const { return name_; }

private:
    static std::string name_of(const std::string &path)
    {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    static std::string folder_of(const std::string &path)
    {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    }
    bool in_vault_folder() const
    {
        struct stat vault {}, here {};
        return ::stat(tarvpki::vault_folder, &vault) == 0 && ::fstat(folder_.fd(), &here) == 0 &&
               vault.st_dev == here.st_dev && vault.st_ino == here.st_ino;
    }
    void refuse(int status, std::string why)
    {
        status_ = status;
        refusal_ = std::move(why);
    }

    std::string name_;
    tarvpki::Folder folder_;
    std::string refusal_;
    int status_ = exit_ok;
};

// Why the name may not be written, or empty. A link there is replaced, not
// followed, but only a link to a regular file that is none of this
// command's standard streams: /dev/stdout, /dev/stderr and their like are
// the system's links and stay. A FIFO, device, socket or folder is refused.
std::string unfit_output(const OutputPlace &place, const std::string &path)
{
    struct stat st {};
    if (::fstatat(place.fd(), place.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode))
        return {};
    if (!S_ISLNK(st.st_mode))
        return path + " exists and is " + tarvpki_tools::kind_words(st.st_mode) + ", not a regular file";
    struct stat target {};
    if (::fstatat(place.fd(), place.name().c_str(), &target, 0) != 0)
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

// A new file beside the output's name, "." + name + "." and 12 random
// hexadecimal digits, made exclusively and never through a link.
tarvpki::UniqueFd create_beside(const OutputPlace &place, std::string &temp)
{
    for (int tries = 0; tries < 8; ++tries) {
        std::array<unsigned char, 6> random{};
        randombytes_buf(random.data(), random.size());
        temp = "." + place.name() + "." + hex_text(random);
        tarvpki::UniqueFd file(
            ::openat(place.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file || errno != EEXIST)
            return file;
    }
    return tarvpki::UniqueFd(-1);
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
    const tarvpki::UniqueFd owned(from_stdin ? -1 : raw);  // standard input stays open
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

int check_output_file(const Args &args, const std::string &path)
{
    const OutputPlace place(path);
    return place.refusal().empty() ? exit_ok : fail(args, place.status(), place.refusal());
}

int check_output(const Args &args, Output output)
{
    if (!to_stdout(args))
        return check_output_file(args, *args.value("-o"));
    if (output != Output::binary || args.has("-o") || ::isatty(STDOUT_FILENO) != 1)
        return exit_ok;
    return fail(args, exit_usage, "the output is binary and standard output is a terminal: give -o FILE, or -o - to "
                                  "write it there anyway");
}

int write_output(const Args &args, std::span<const unsigned char> bytes, Output output)
{
    if (!to_stdout(args))
        return write_output_file(args, *args.value("-o"), bytes, Existing::replace);
    if (output == Output::message && !args.has("-o") && ::isatty(STDOUT_FILENO) == 1 && !printable_text(bytes))
        return fail(args, exit_usage, "the message is binary and standard output is a terminal: give -o FILE, or -o - "
                                      "to write it there anyway");
    // Through stdio, in order with the text the command printed.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
        return fail(args, exit_failed, "cannot write standard output: " + errno_text(errno));
    return exit_ok;
}

int write_output_file(const Args &args, const std::string &path, std::span<const unsigned char> bytes,
                       Existing existing)
{
    const OutputPlace place(path);
    if (!place.refusal().empty())
        return fail(args, place.status(), place.refusal());
    if (const std::string unfit = unfit_output(place, path); !unfit.empty())
        return fail(args, exit_failed, unfit + " (for standard output give -o -)");
    std::string temp;
    tarvpki::UniqueFd file = create_beside(place, temp);
    if (!file)
        return fail(args, exit_failed, "cannot create a file beside " + path + ": " + errno_text(errno));
    const char *failed = nullptr;
    if (::fchmod(file.get(), 0600) != 0)
        failed = "chmod";
    else if (!write_all(file.get(), bytes))
        failed = "write";
    else if (::fsync(file.get()) != 0)
        failed = "fsync";
    else if (file.close() != 0)
        failed = "close";
    else if ((existing == Existing::replace
                  ? ::renameat(place.fd(), temp.c_str(), place.fd(), place.name().c_str())
                  : ::renameat2(place.fd(), temp.c_str(), place.fd(), place.name().c_str(), RENAME_NOREPLACE)) != 0)
        failed = "rename";
    if (failed != nullptr) {
        const int error = errno;
        ::unlinkat(place.fd(), temp.c_str(), 0);
        if (error == EEXIST && existing == Existing::keep)
            return fail(args, exit_failed, path + " appeared meanwhile and is kept as it is: nothing was written");
        return fail(args, exit_failed, "cannot write " + path + " (" + failed + "): " + errno_text(error));
    }
    if (::fsync(place.fd()) != 0)
        return fail(args, exit_failed, path + " is written but its folder cannot be synced: " + errno_text(errno));
    return exit_ok;
}

}  // namespace tarvpki_cli
