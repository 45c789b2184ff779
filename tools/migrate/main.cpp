// SPDX-License-Identifier: ISC
// tarvpki-migrate: moves the device's Vault file from the legacy key
// derivation to the current one, before anything opens it with tarvpki_init.
#include "guarded.h"
#include "migration.h"
#include "version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <getopt.h>
#include <syslog.h>

namespace {

// Exit status of a command line that cannot be understood (sysexits' EX_USAGE),
// apart from the statuses that --check gives.
constexpr int usage_status = 64;
// Exit status when this user may not read the Vault (sysexits' EX_NOPERM),
// with --check or without.
constexpr int denied_status = 77;

constexpr const char *help_text =
    "Usage: tarvpki-migrate [--check | --help | --version]\n"
    "\n"
    "Moves the Vault file /.system_info/Sone.9 from the legacy key derivation to\n"
    "the current one: a Vault written under the legacy derivation is read, and\n"
    "written back under the current one with the same keys and enrollment,\n"
    "replacing the file atomically. A Vault that is already current is left as it\n"
    "is, and with no Vault file there is nothing to do.\n"
    "\n"
    "Run it before the first program that opens the Vault after the change of key\n"
    "derivation: a program that opens a legacy Vault with tarvpki_init cannot read\n"
    "it, sets it aside as /.system_info/Sone.8 and starts a fresh Vault with new\n"
    "keys. Running it again afterwards changes nothing. It prints no key material,\n"
    "keeps the record in guarded memory with core dumps off; the library reports\n"
    "failures to syslog. A path that holds no regular file (a link, FIFO, device)\n"
    "is never opened (57). The flush replaces only the Vault that was read: when\n"
    "another process replaced it meanwhile, nothing is written and the failure\n"
    "names VAULT_E_CONFLICT (68).\n"
    "\n"
    "Options:\n"
    "  --check   change nothing; exit 0 when the Vault is current or absent, 1 when\n"
    "            it needs migrating (it opens under the legacy derivation), 2 when it\n"
    "            opens under neither or is no regular file, 77 when it may not be\n"
    "            read (not root)\n"
    "  --help    show this text and exit\n"
    "  --version show the version and exit\n"
    "\n"
    "Exit status without --check: 0 when the Vault is current afterwards (already,\n"
    "or migrated) or there is none, 1 when the migration failed (the reason on\n"
    "stderr), 77 when the Vault may not be read (not root). 64 for an unknown\n"
    "option.\n";

int check()
{
    const tarvpki_tools::Check outcome = tarvpki_tools::check_vault();
    std::puts(outcome.message.c_str());
    return outcome.status;
}

int migrate()
{
    const tarvpki_tools::Migration outcome = tarvpki_tools::migrate_vault();
    if (!outcome.ok) {
        std::fprintf(stderr, "tarvpki-migrate: %s\n", outcome.message.c_str());
        return outcome.denied ? denied_status : 1;
    }
    std::puts(outcome.message.c_str());
    return 0;
}

int run(int argc, char **argv)
{
    enum Action { migrate_vault = 0, check_vault = 'c', help = 'h', version = 'V' };
    static const option options[] = {{"check", no_argument, nullptr, check_vault},
                                     {"help", no_argument, nullptr, help},
                                     {"version", no_argument, nullptr, version},
                                     {nullptr, 0, nullptr, 0}};
    opterr = 0;  // the tool says what is wrong itself
    int action = migrate_vault;
    for (int c; (c = getopt_long(argc, argv, "+", options, nullptr)) != -1;) {
        if (c == '?') {
            const std::string_view word = argv[optind - 1];
            if (!word.starts_with("--"))
                std::fprintf(stderr, "tarvpki-migrate: unknown option -%c (see --help)\n", optopt);
            else if (optopt != 0)  // a known option given a value
                std::fprintf(stderr, "tarvpki-migrate: %.*s takes no value (see --help)\n",
                             static_cast<int>(word.find('=')), word.data());
            else
                std::fprintf(stderr, "tarvpki-migrate: unknown option %s (see --help)\n", word.data());
            return usage_status;
        }
        if (action != migrate_vault) {
            std::fputs("tarvpki-migrate: one option at most (see --help)\n", stderr);
            return usage_status;
        }
        action = c;
    }
    if (optind < argc) {
        std::fprintf(stderr, "tarvpki-migrate: takes no arguments, not %s (see --help)\n", argv[optind]);
        return usage_status;
    }
    if (action == help) {
        std::fputs(help_text, stdout);
        return 0;
    }
    if (action == version) {
        tarvpki_tools::print_version("tarvpki-migrate");
        return 0;
    }
    // The library's messages go out under this tool's name.
    openlog("tarvpki-migrate", LOG_PID, LOG_USER);
    return action == check_vault ? check() : migrate();
}

}  // namespace

int main(int argc, char **argv)
{
    // Before the Vault's record is read.
    if (const std::string failed = tarvpki_tools::guard_process(); !failed.empty()) {
        std::fprintf(stderr, "tarvpki-migrate: %s\n", failed.c_str());
        return 1;
    }
    const int status = run(argc, argv);
    // What was printed must have reached standard output.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "tarvpki-migrate: cannot write standard output: %s\n", std::strerror(errno));
        return status == 0 ? 1 : status;
    }
    return status;
}
