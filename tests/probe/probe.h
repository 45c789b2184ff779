// SPDX-License-Identifier: ISC
// tarvpki-probe: runs a sequence of calls into the installed library and
// prints one line per call, so that tests on the host can drive the library
// inside the simulated device and read what it did.
//
// Each argument is one command: NAME[@SLOT][:ARG[:ARG...]]. SLOT (0 to 7,
// default 0) names a context. Each command prints "NAME key=value ...";
// byte strings are lower-case hex, "-" for a NULL pointer.
#pragma once

#include <tarvpki.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace probe {

struct Command {
    std::string name;
    unsigned slot = 0;
    std::vector<std::string> args;
};

struct State {
    std::array<tarvpki_ctx *, 8> contexts{};
};

using Handler = void (*)(State &, const Command &);

struct Entry {
    std::string_view name;
    Handler handler;
};

std::string hex(const unsigned char *bytes, std::size_t size);
std::vector<unsigned char> unhex(std::string_view text);
// Prints "name key=value ..." for the command.
void emit(const Command &command, const std::string &fields);
[[noreturn]] void usage_error(const Command &command, const char *why);

// Command tables, one per area of the library.
extern const std::vector<Entry> context_commands;
extern const std::vector<Entry> fault_commands;
extern const std::vector<Entry> file_commands;
extern const std::vector<Entry> message_commands;
extern const std::vector<Entry> compat_commands;
extern const std::vector<Entry> field_commands;
extern const std::vector<Entry> reliability_commands;
extern const std::vector<Entry> build_commands;

// Whether the probe is built with AddressSanitizer, and whether it runs under
// valgrind ("1", "0", or "unknown" when built without valgrind.h).
bool built_with_asan();
const char *under_valgrind();

}  // namespace probe
