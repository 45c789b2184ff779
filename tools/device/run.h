// SPDX-License-Identifier: ISC
// Running bubblewrap and waiting for it, with the signals sent to the tool
// passed on to the command.
#pragma once

#include "support/support.h"
#include "syslog_capture.h"

#include <string>
#include <vector>

#include <signal.h>
#include <sys/signalfd.h>

namespace tarvpki_device {

// The forwarded signals and SIGCHLD, blocked from the start of a run (so that
// none ends the tool before it has cleaned up, and the syslog reader thread
// inherits the block) and read from a signalfd instead.
struct Signals {
    sigset_t handled;
    sigset_t previous;
    tarvpki::UniqueFd fd{-1};

    // false after the reason was printed.
    bool block();
};

// Runs bubblewrap with args and waits for it, passing the forwarded signals
// on to the command; bubblewrap reports on status_write. Returns the
// command's exit status (128+signal if it was killed), or setup_failed.
int run_device(std::vector<std::string> &args, const Signals &signals, tarvpki::UniqueFd status_read, tarvpki::UniqueFd status_write,
               SyslogCapture *syslog);

}  // namespace tarvpki_device
