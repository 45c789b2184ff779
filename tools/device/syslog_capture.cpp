// SPDX-License-Identifier: ISC
#include "syslog_capture.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace tarvpki_device {

namespace {

// Large enough for any message glibc's syslog() sends in one datagram.
constexpr std::size_t datagram_capacity = 65536;

// glibc's timestamp "Mmm dd hh:mm:ss " after the priority.
bool starts_with_timestamp(std::string_view text)
{
    return text.size() >= 16 && text[3] == ' ' && text[6] == ' ' && text[9] == ':' &&
           text[12] == ':' && text[15] == ' ';
}

bool write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::string syslog_line(std::string_view datagram)
{
    // A stream sender ends its message with a NUL; some senders add a newline.
    while (!datagram.empty() && (datagram.back() == '\0' || datagram.back() == '\n'))
        datagram.remove_suffix(1);
    unsigned priority = 0;
    const std::size_t close = datagram.find('>');
    if (!datagram.starts_with('<') || close == std::string_view::npos ||
        std::from_chars(datagram.data() + 1, datagram.data() + close, priority).ptr !=
            datagram.data() + close)
        return "? " + std::string(datagram) + "\n";  // not syslog's format: kept whole

    std::string_view rest = datagram.substr(close + 1);
    if (starts_with_timestamp(rest))
        rest.remove_prefix(16);
    if (const std::size_t tag_end = rest.find(": "); tag_end != std::string_view::npos)
        rest.remove_prefix(tag_end + 2);
    return std::to_string(priority & 7u) + " " + std::string(rest) + "\n";
}

bool SyslogCapture::open(const std::filesystem::path &socket_path,
                         const std::filesystem::path &output, std::string &error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string &name = socket_path.native();
    if (name.size() >= sizeof address.sun_path) {
        error = "the syslog socket path " + name + " is too long (set TMPDIR to a shorter folder)";
        return false;
    }
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);

    socket_ = tarvpki::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket_ || ::bind(socket_.get(), reinterpret_cast<const sockaddr *>(&address),
                           sizeof address) != 0) {
        error = "cannot create the syslog socket " + name + ": " + std::strerror(errno);
        return false;
    }
    // Any user inside the device may log, as with the real /dev/log.
    ::chmod(name.c_str(), 0666);

    output_ = tarvpki::UniqueFd(::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!output_) {
        error = "cannot open " + output.string() + ": " + std::strerror(errno);
        return false;
    }
    stop_ = tarvpki::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (!stop_) {
        error = std::string("cannot create an eventfd: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool SyslogCapture::start(std::string &error)
{
    const auto read = [](void *capture) -> void * {
        static_cast<SyslogCapture *>(capture)->read_messages();
        return nullptr;
    };
    const int failed = ::pthread_create(&reader_, nullptr, read, this);
    if (failed != 0) {
        error = std::string("cannot start the syslog reader: ") + std::strerror(failed);
        return false;
    }
    reading_ = true;
    return true;
}

void SyslogCapture::finish()
{
    if (!reading_)
        return;
    const std::uint64_t one = 1;
    if (::write(stop_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one))
        std::perror("tarvpki-device: stopping the syslog reader");
    ::pthread_join(reader_, nullptr);
    reading_ = false;
}

// Writes every datagram queued now. Once the output cannot be written the
// datagrams are still taken, so that no sender waits on a full queue.
void SyslogCapture::drain()
{
    std::array<char, datagram_capacity> datagram;
    for (;;) {
        const ssize_t size = ::recv(socket_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT);
        if (size < 0 && errno == EINTR)
            continue;
        if (size < 0)
            return;  // queue empty
        const std::string line =
            syslog_line(std::string_view(datagram.data(), static_cast<std::size_t>(size)));
        if (!output_failed_ && !write_all(output_.get(), line)) {
            std::perror("tarvpki-device: writing the syslog capture");
            output_failed_ = true;
        }
    }
}

void SyslogCapture::read_messages()
{
    std::array<pollfd, 2> waiting{{{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
    for (;;) {
        if (::poll(waiting.data(), waiting.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("tarvpki-device: waiting for syslog messages");
            return;
        }
        drain();
        // Stop only after a drain that followed the stop request: everything
        // sent before the command exited is then written.
        if (waiting[1].revents & POLLIN)
            return;
    }
}

}  // namespace tarvpki_device
