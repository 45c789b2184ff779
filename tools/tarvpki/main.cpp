// SPDX-License-Identifier: ISC
// tarvpki: the device's Vault from the command line, for firmware engineers,
// enrollment scripts and support staff. Built on the library's public header.
#include "commands.h"

#include "guarded.h"
#include "version.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <syslog.h>

namespace {

using namespace tarvpki_cli;

// The command table. Each command's --help is made from its entry: the
// synopsis of each form, the command's one line, and one line per option;
// what the commands do at length is tarvpki(1)'s. Adding an option to a
// command is one Option below and its name in the command's list.
constexpr Option json{.name = "--json", .what = "one JSON object on one line (see tarvpki-status.schema.json)"},
    hex{.name = "--hex", .what = "keys in hex instead of Z85"},
    z85_text{.name = "--z85", .what = "the container as one line of Z85 text instead of binary"},
    out{.name = "-o", .value = "OUT", .long_name = "--output", .what = "write to the file OUT (- for standard output)"},
    key{.name = "--key", .value = "FILE", .what = "the peer's key file, as tarvpki peer keygen writes it"},
    to{.name = "--to", .value = "DEVICE_BOX_PK", .what = "the device's box_pk, as tarvpki status shows it"},
    from{.name = "--from", .value = "DEVICE_BOX_PK", .what = "the device's box_pk, as tarvpki status shows it"},
    force{.name = "--force", .what = "replace Sone.9 even while activated or unread (it is kept)"},
    yes{.name = "--yes", .what = "confirm: the Vault's keys are replaced"},
    check{.name = "--check", .what = "change nothing: say whether the Vault needs migrating"},
    peer_keys{.name = "--peer-keys", .value = "FILE",
              .what = "read the peer's two keys from FILE (- for standard input)"};

// One way to call a command: the options that form requires, named in its
// synopsis before the optional ones, then its arguments.
struct Form {
    std::initializer_list<const char *> required;
    const char *arguments;
};

struct Command {
    const char *name;  // one or two words
    int (*run)(const Args &);
    const char *what;  // its one line in tarvpki --help and its own
    std::initializer_list<Form> forms;
    std::initializer_list<Option> options;  // an option no form requires is optional in every form
    std::size_t min_positional, max_positional;
};

const Command commands[] = {
    {"status", run_status, "what the Vault folder holds, and what to do next", {{{}, ""}}, {hex, json}, 0, 0},
    // Any number of arguments: activate itself names a key that the shell split.
    {"activate", run_activate, "enroll the device with a peer's two public keys",
     {{{"--peer-keys"}, "UUID"}, {{}, "UUID PEER_BOX_PK PEER_SIGN_PK"}}, {hex, peer_keys}, 1, SIZE_MAX},
    {"deactivate", run_deactivate, "drop the enrollment (the peer's keys stay)", {{{}, ""}}, {hex}, 0, 0},
    {"seal", run_seal, "seal a message (IN, or standard input) for the enrolled peer", {{{}, "[IN]"}},
     {z85_text, out}, 0, 1},
    {"open", run_open, "open a message the enrolled peer sealed for this device", {{{}, "[IN]"}},
     {z85_text, out}, 0, 1},
    {"migrate", run_migrate, "move the Vault from the legacy key derivation, as tarvpki-migrate", {{{}, ""}},
     {check}, 0, 0},
    {"recover", run_recover, "bring back a Vault that waits at Sone.8", {{{}, ""}}, {force}, 0, 0},
    {"reset", run_reset, "keep the Vault's files aside and start a fresh Vault with new keys",
     {{{"--yes"}, ""}}, {yes, hex}, 0, 0},
    {"peer keygen", run_peer_keygen, "make a peer's key pairs in the new file FILE", {{{}, "FILE"}}, {hex}, 1, 1},
    {"peer seal", run_peer_seal, "seal IN (or standard input) from the peer to the device",
     {{{"--key", "--to"}, "[IN]"}}, {key, to, z85_text, out}, 0, 1},
    {"peer open", run_peer_open, "open what the device sealed for the peer", {{{"--key", "--from"}, "[IN]"}},
     {key, from, z85_text, out}, 0, 1},
    {"z85 encode", run_z85_encode, "encode IN (or standard input) as Z85 text", {{{}, "[IN]"}}, {out}, 0, 1},
    {"z85 decode", run_z85_decode, "decode Z85 text from IN (or standard input)", {{{}, "[IN]"}}, {out}, 0, 1},
};

// The program's own forms, before the commands' in tarvpki(1)'s synopsis.
constexpr const char *program_forms[] = {"COMMAND [ARG...]", "COMMAND --help", "--help | help | --version"};

// How an option is written in a synopsis: its name and its value's.
std::string option_words(const Option &option)
{
    return option.takes_value() ? std::string(option.name) + " " + option.value : option.name;
}

bool required_in_a_form(const Command &command, const Option &option)
{
    for (const Form &form : command.forms)
        for (const char *name : form.required)
            if (std::strcmp(name, option.name) == 0)
                return true;
    return false;
}

// "tarvpki NAME REQUIRED... [OPTIONAL]... ARGUMENTS" for one form.
std::string synopsis(const Command &command, const Form &form)
{
    std::string line = std::string("tarvpki ") + command.name;
    for (const char *name : form.required)
        for (const Option &option : command.options)
            if (std::strcmp(name, option.name) == 0)
                line += " " + option_words(option);
    for (const Option &option : command.options)
        if (!required_in_a_form(command, option))
            line += " [" + option_words(option) + "]";
    if (*form.arguments != '\0')
        line += std::string(" ") + form.arguments;
    return line;
}

// "Usage: " before the first line, its width in blanks before the others.
void print_usage_line(bool first, const std::string &line)
{
    std::printf("%s%s\n", first ? "Usage: " : "       ", line.c_str());
}

void print_command_list(std::string_view group)
{
    for (const Command &command : commands)
        if (group.empty() || std::string_view(command.name).starts_with(group))
            std::printf("  %-12s %s\n", command.name, command.what);
}

int print_program_help()
{
    bool first = true;
    for (const char *form : program_forms) {
        print_usage_line(first, std::string("tarvpki ") + form);
        first = false;
    }
    std::puts("\nCommands:");
    print_command_list({});
    std::puts("\nSee tarvpki(1) and tarvpki-migrate(8).");
    return exit_ok;
}

// tarvpki peer --help, tarvpki z85 --help: the group's synopses and commands.
int print_group_help(const std::string &group)
{
    bool first = true;
    for (const Command &command : commands)
        if (std::string_view(command.name).starts_with(group + " "))
            for (const Form &form : command.forms) {
                print_usage_line(first, synopsis(command, form));
                first = false;
            }
    std::puts("");
    print_command_list(group + " ");
    std::printf("\nSee tarvpki %s COMMAND --help and tarvpki(1).\n", group.c_str());
    return exit_ok;
}

// An option's words in its line of --help: "-o, --output OUT".
std::string option_line_words(const Option &option)
{
    std::string words = option.name;
    if (option.long_name != nullptr)
        words += std::string(", ") + option.long_name;
    if (option.takes_value())
        words += std::string(" ") + option.value;
    return words;
}

int print_command_help(const Command &command)
{
    bool first = true;
    for (const Form &form : command.forms) {
        print_usage_line(first, synopsis(command, form));
        first = false;
    }
    // The command's line as a sentence.
    std::printf("%c%s.\n\nOptions:\n", std::toupper(static_cast<unsigned char>(*command.what)), command.what + 1);
    constexpr const char *help_words = "-h, --help";
    int width = static_cast<int>(std::strlen(help_words));
    for (const Option &option : command.options)
        width = std::max(width, static_cast<int>(option_line_words(option).size()));
    for (const Option &option : command.options)
        std::printf("  %-*s  %s\n", width, option_line_words(option).c_str(), option.what);
    std::printf("  %-*s  %s\n\nSee tarvpki(1).\n", width, help_words, "show this help");
    return exit_ok;
}

bool is_help(const char *word) { return std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0; }

// A command line that names no command: "PREFIX: message (see HELP)".
int usage(const std::string &prefix, const std::string &message, const std::string &help = "tarvpki --help")
{
    std::fprintf(stderr, "%s: %s (see %s)\n", prefix.c_str(), message.c_str(), help.c_str());
    return exit_usage;
}

// The exit status once everything printed has reached standard output: a
// write that failed there (a full disk, a closed pipe) fails a command that
// had succeeded, in one line.
int finish(const std::string &prefix, int status)
{
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0)
        return status;
    if (status == exit_ok) {
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", prefix.c_str(), std::strerror(errno));
        return exit_failed;
    }
    return status;
}

int run(int argc, char **argv, std::string &prefix)
{
    if (argc < 2)
        return usage(prefix, "no command given");
    if (is_help(argv[1]) || std::strcmp(argv[1], "help") == 0)
        return print_program_help();
    if (std::strcmp(argv[1], "--version") == 0) {
        if (argc > 2)
            return usage(prefix, std::string("--version takes no arguments, not ") + argv[2]);
        tarvpki_tools::print_version("tarvpki");
        return exit_ok;
    }
    const std::string first = argv[1];
    const bool two_words = first == "peer" || first == "z85";
    if (two_words && (argc < 3 || is_help(argv[2]))) {
        if (argc < 3)
            return usage(prefix + " " + first,
                         first == "peer" ? "needs a command: keygen, seal or open" : "needs a command: encode or decode",
                         "tarvpki " + first + " --help");
        return print_group_help(first);
    }
    const std::string name = two_words ? first + " " + argv[2] : first;
    const int skip = two_words ? 3 : 2;
    for (const Command &command : commands) {
        if (name != command.name)
            continue;
        prefix = "tarvpki " + name;
        const std::span<char *const> rest(argv + skip, static_cast<std::size_t>(argc - skip));
        for (char *word : rest)
            if (is_help(word))
                return print_command_help(command);
        const auto args = parse_args(command.name, rest, command.options, command.min_positional,
                                     command.max_positional);
        if (!args)
            return exit_usage;
        // The migration exports log under the caller's identity.
        openlog("tarvpki", LOG_PID, LOG_USER);
        return command.run(*args);
    }
    return usage(prefix, "unknown command " + name);
}

}  // namespace

int main(int argc, char **argv)
{
    // Before any key or Vault is read.
    if (const std::string failed = tarvpki_tools::guard_process(); !failed.empty()) {
        std::fprintf(stderr, "tarvpki: %s\n", failed.c_str());
        return exit_failed;
    }
    std::string prefix = "tarvpki";
    const int status = run(argc, argv, prefix);
    return finish(prefix, status);
}
