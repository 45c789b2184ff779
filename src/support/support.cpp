#include "support.h"

#include <cstring>

#include <fcntl.h>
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

namespace {

constexpr std::size_t suffix_bytes = 6;
constexpr std::size_t max_path = 64;

// `path` + "." + 12 random hexadecimal digits; false when it does not fit.
bool temporary_name(const char *path, std::array<char, max_path> &name)
{
    std::array<unsigned char, suffix_bytes> random{};
    randombytes_buf(random.data(), random.size());
    std::array<char, suffix_bytes * 2 + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), random.data(), random.size());
    const int n = std::snprintf(name.data(), name.size(), "%s.%s", path, hex.data());
    return n > 0 && static_cast<std::size_t>(n) < name.size();
}

ReplaceOutcome failed_at(ReplaceStep step, int error) { return {step, error}; }

}  // namespace

ReplaceOutcome replace_file(const char *dir, const char *path,
                            std::span<const unsigned char> bytes, mode_t mode)
{
    std::array<char, max_path> new_name{};
    if (!temporary_name(path, new_name))
        return failed_at(ReplaceStep::create, ENAMETOOLONG);

    UniqueFd file(sys_open(new_name.data(), O_WRONLY | O_CREAT | O_EXCL | O_SYNC, mode));
    if (!file)
        return failed_at(ReplaceStep::create, errno);

    // From here until the rename the new file is ours to remove on failure.
    auto abandon = [&](ReplaceStep step, int error) {
        ::unlink(new_name.data());
        return failed_at(step, error);
    };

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

    UniqueFd folder(sys_open(dir, O_RDONLY | O_DIRECTORY));
    if (!folder)
        return failed_at(ReplaceStep::sync_folder, errno);
    errno = 0;
    if (::fsync(folder.get()) != 0)
        return failed_at(ReplaceStep::sync_folder, errno);
    return {ReplaceStep::done, 0};
}

}  // namespace tarvpki
