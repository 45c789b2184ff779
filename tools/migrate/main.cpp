// tarvpki-migrate: moves the device's Vault file from the legacy key
// derivation to the current one, before anything opens it with tarvpki_init.
#include "migration.h"

#include <cstdio>
#include <cstring>

#include <syslog.h>

namespace {

// Exit status of a command line that cannot be understood (sysexits' EX_USAGE),
// apart from the statuses that --check gives.
constexpr int usage_status = 64;

constexpr const char *help_text =
    "Usage: tarvpki-migrate [--check | --help]\n"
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
    "keys. Running it again afterwards changes nothing. It prints no key material;\n"
    "the library reports failures to syslog.\n"
    "\n"
    "Options:\n"
    "  --check   change nothing; exit 0 when the Vault is current or absent, 1 when\n"
    "            it needs migrating (it opens under the legacy derivation), 2 when it\n"
    "            opens under neither\n"
    "  --help    show this text and exit\n"
    "\n"
    "Exit status without --check: 0 when the Vault is current afterwards (already,\n"
    "or migrated) or there is none, 1 when the migration failed (the reason on\n"
    "stderr). 64 for an unknown option.\n";

int check()
{
    const tarvpki_tools::Check outcome = tarvpki_tools::check_vault();
    std::puts(outcome.message);
    return outcome.status;
}

int migrate()
{
    const tarvpki_tools::Migration outcome = tarvpki_tools::migrate_vault();
    if (!outcome.ok) {
        std::fprintf(stderr, "tarvpki-migrate: %s\n", outcome.message);
        return 1;
    }
    std::puts(outcome.message);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 2) {
        std::fputs("tarvpki-migrate: one option at most (see --help)\n", stderr);
        return usage_status;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(help_text, stdout);
        return 0;
    }
    // The library's messages go out under this tool's name.
    openlog("tarvpki-migrate", LOG_PID, LOG_USER);
    if (argc == 1)
        return migrate();
    if (std::strcmp(argv[1], "--check") == 0)
        return check();
    std::fprintf(stderr, "tarvpki-migrate: unknown option %s (see --help)\n", argv[1]);
    return usage_status;
}
