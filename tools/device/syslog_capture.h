// SPDX-License-Identifier: ISC
// What the command in the device sends to syslog: a datagram socket stands in
// for /dev/log, and a reader thread appends each message to a file as one
// line "<severity> <message>".
#pragma once

#include "support/support.h"

#include <filesystem>
#include <string>
#include <string_view>

#include <pthread.h>

namespace tarvpki_device {

// The line written for one datagram as glibc's syslog() sends it,
// "<PRI>Mmm dd hh:mm:ss tag[pid]: message": the severity (LOG_PRI of PRI),
// a space, the message, a newline.
std::string syslog_line(std::string_view datagram);

class SyslogCapture {
public:
    SyslogCapture() = default;
    SyslogCapture(const SyslogCapture &) = delete;
    SyslogCapture &operator=(const SyslogCapture &) = delete;
    ~SyslogCapture() { finish(); }

    // Binds the socket at socket_path and opens output for appending.
    // false: error says why.
    bool open(const std::filesystem::path &socket_path, const std::filesystem::path &output,
              std::string &error);
    // Starts reading messages as they come, so that senders never wait on a
    // full socket queue. false: error says why.
    bool start(std::string &error);
    // Writes every message still queued, then stops reading. Call it once the
    // command has exited; the output file is then complete.
    void finish();

private:
    void read_messages();
    void drain();

    tarvpki::UniqueFd socket_{-1};
    tarvpki::UniqueFd output_{-1};
    tarvpki::UniqueFd stop_{-1};
    bool output_failed_ = false;
    pthread_t reader_{};
    bool reading_ = false;
};

}  // namespace tarvpki_device
