// SPDX-License-Identifier: ISC
#include "files.h"

#include "complain.h"
#include "support/support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace tarvpki_device {

namespace fs = std::filesystem;

TempFolder::~TempFolder()
{
    if (path_.empty())
        return;
    std::error_code error;
    fs::remove_all(path_, error);
    if (error)
        complain("cannot remove " + path_.string() + ": " + error.message());
}

bool TempFolder::create(std::string &error)
{
    const char *tmpdir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/tarvpki-device.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error = "cannot create a temporary folder " + pattern + ": " + std::strerror(errno);
        return false;
    }
    std::error_code code;
    path_ = fs::absolute(pattern, code);
    if (code) {
        path_ = pattern;  // removed as it was made
        error = "cannot make " + pattern + " absolute: " + code.message();
        return false;
    }
    return true;
}

bool write_text_file(const fs::path &path, std::string_view text, std::string &error)
{
    const tarvpki::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    bool written = static_cast<bool>(fd);
    while (written && !text.empty()) {
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        written = n > 0;
        if (written)
            text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!written)
        error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return written;
}

bool make_folder(const fs::path &path, std::string &error)
{
    std::error_code code;
    fs::create_directories(path, code);
    if (code)
        error = "cannot create " + path.string() + ": " + code.message();
    return !code;
}

}  // namespace tarvpki_device
