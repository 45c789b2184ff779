// SPDX-License-Identifier: ISC
// tarvpki-migrate: moves the device's Vault file from the legacy key
// derivation to the current one, before anything opens it with tarvpki_init.
#include "device_keys.h"
#include "exit_status.h"
#include "guarded.h"
#include "migration.h"
#include "version.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <getopt.h>
#include <syslog.h>

namespace {

enum Action { migrate_vault = 0, check_vault = 'c', help = 'h', version = 'V' };

// The options, of which one at most is given; --help is made from this table
// (the prose is tarvpki-migrate(8)'s).
struct ActionOption {
    const char *name;
    Action action;
    const char *what;
};
constexpr ActionOption actions[] = {
    {"check", check_vault, "change nothing: say whether the Vault needs migrating"},
    {"help", help, "show this help"},
    {"version", version, "show the version"},
};

int print_help()
{
    std::string line = "Usage: tarvpki-migrate [";
    for (const ActionOption &option : actions)
        line += std::string(&option == actions ? "--" : " | --") + option.name;
    std::printf("%s]\nMoves the Vault to the current key derivation.\n\nOptions:\n", line.c_str());
    for (const ActionOption &option : actions)
        std::printf("  --%-8s %s\n", option.name, option.what);
    std::puts("\nSee tarvpki-migrate(8).");
    return tarvpki_tools::exit_ok;
}

int check(tarvpki::VaultKeys &keys)
{
    const tarvpki::VaultFolder folder;
    const tarvpki_tools::Check outcome = tarvpki_tools::check_vault(tarvpki_tools::judge(folder, tarvpki::vault_name, keys));
    std::puts(outcome.message.c_str());
    return tarvpki_tools::check_status(outcome.verdict);
}

int migrate(tarvpki::VaultKeys &keys)
{
    using tarvpki_tools::Migration;
    const tarvpki::VaultFolder folder;
    const Migration outcome = tarvpki_tools::migrate_vault(folder, keys);
    switch (outcome.outcome) {
    case Migration::nothing_to_do:
    case Migration::migrated:
    case Migration::unsynced:  // the Vault is current: a later run migrates again what a power cut undid
        std::puts(outcome.message.c_str());
        return tarvpki_tools::exit_ok;
    case Migration::denied:
        std::fprintf(stderr, "tarvpki-migrate: %s\n", outcome.message.c_str());
        return tarvpki_tools::exit_denied;
    case Migration::refused:
    case Migration::failed:
        break;
    }
    std::fprintf(stderr, "tarvpki-migrate: %s\n", outcome.message.c_str());
    return tarvpki_tools::exit_failed;
}

int run(int argc, char **argv)
{
    std::array<option, std::size(actions) + 1> options{};
    for (std::size_t i = 0; i < std::size(actions); ++i)
        options[i] = {actions[i].name, no_argument, nullptr, actions[i].action};
    opterr = 0;  // the tool says what is wrong itself
    int action = migrate_vault;
    for (int c; (c = getopt_long(argc, argv, "+", options.data(), nullptr)) != -1;) {
        if (c == '?') {
            const std::string_view word = argv[optind - 1];
            if (!word.starts_with("--"))
                std::fprintf(stderr, "tarvpki-migrate: unknown option -%c (see --help)\n", optopt);
            else if (optopt != 0)  // a known option given a value
                std::fprintf(stderr, "tarvpki-migrate: %.*s takes no value (see --help)\n",
                             static_cast<int>(word.find('=')), word.data());
            else
                std::fprintf(stderr, "tarvpki-migrate: unknown option %s (see --help)\n", word.data());
            return tarvpki_tools::exit_usage;
        }
        if (action != migrate_vault) {
            std::fputs("tarvpki-migrate: one option at most (see --help)\n", stderr);
            return tarvpki_tools::exit_usage;
        }
        action = c;
    }
    if (optind < argc) {
        std::fprintf(stderr, "tarvpki-migrate: takes no arguments, not %s (see --help)\n", argv[optind]);
        return tarvpki_tools::exit_usage;
    }
    if (action == help)
        return print_help();
    if (action == version) {
        tarvpki_tools::print_version("tarvpki-migrate");
        return tarvpki_tools::exit_ok;
    }
    // The keys come first: without them no file can be judged, and nothing
    // is changed.
    tarvpki_tools::DeviceKeys keys;
    if (!keys) {
        std::fprintf(stderr, "tarvpki-migrate: %s\n", tarvpki_tools::keys_failure(keys).c_str());
        return tarvpki_tools::exit_failed;
    }
    // The library's messages go out under this tool's name.
    openlog("tarvpki-migrate", LOG_PID, LOG_USER);
    return action == check_vault ? check(keys.keys()) : migrate(keys.keys());
}

}  // namespace

int main(int argc, char **argv)
{
    // Before the Vault's record is read.
    if (const std::string failed = tarvpki_tools::guard_process(); !failed.empty()) {
        std::fprintf(stderr, "tarvpki-migrate: %s\n", failed.c_str());
        return tarvpki_tools::exit_failed;
    }
    const int status = run(argc, argv);
    // What was printed must have reached standard output.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "tarvpki-migrate: cannot write standard output: %s\n", std::strerror(errno));
        return status == tarvpki_tools::exit_ok ? tarvpki_tools::exit_failed : status;
    }
    return status;
}
