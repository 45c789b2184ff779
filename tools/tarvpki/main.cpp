// SPDX-License-Identifier: ISC
// tarvpki: the device's Vault from the command line, for firmware engineers,
// enrollment scripts and support staff. Built on the library's public header.
#include "commands.h"

#include "guarded.h"
#include "version.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <syslog.h>

namespace {

using namespace tarvpki_cli;

constexpr const char *program_help =
    "Usage: tarvpki COMMAND [ARG...]\n"
    "       tarvpki COMMAND --help\n"
    "       tarvpki --help | help | --version\n"
    "\n"
    "Uses the device's Vault, /.system_info/Sone.9: the encrypted file that holds\n"
    "the device's key pairs, its device secret and, once activated, the enrollment\n"
    "with a peer. The Vault opens only on the device that wrote it.\n"
    "\n"
    "The device's Vault:\n"
    "  status                    what the Vault holds: state, enrollment, public keys\n"
    "  activate UUID BOX SIGN    enroll the device with a peer's two public keys\n"
    "  deactivate                drop the enrollment (the peer's keys stay)\n"
    "  seal [FILE]               seal a message for the enrolled peer\n"
    "  open [FILE]               open a message the peer sealed for this device\n"
    "  migrate [--check]         move a Vault from the legacy key derivation\n"
    "  recover [--force]         bring back a Vault that was set aside to Sone.8\n"
    "  reset --yes               set the Vault aside and start a fresh one\n"
    "\n"
    "Without the Vault:\n"
    "  peer keygen FILE          make a peer's key pairs, for scripts and tests\n"
    "  peer seal|open ...        the peer's side of sealed messages\n"
    "  z85 encode|decode         the library's Z85 codec on standard input\n"
    "\n"
    "First, do no harm: every command checks its arguments and input before it\n"
    "touches the Vault, and none opens a Vault that does not open under the\n"
    "current key derivation (opening it would set it aside): such a Vault is\n"
    "reported with the command that helps (migrate, recover --force, or\n"
    "reset --yes, which costs the keys). status never creates a Vault;\n"
    "activate creates one on first use. No command prints a secret key or the\n"
    "device secret.\n"
    "\n"
    "Public keys are 40 characters of Z85 (the usual text for them) or 64 of hex.\n"
    "Z85 holds characters the shell treats specially: quote keys ('...') or let\n"
    "tarvpki activate --peer-keys read them. An option's value may be given as\n"
    "-oFILE, -o FILE, --output FILE or --output=FILE; -- ends the options.\n"
    "\n"
    "Exit status: 0 success; 1 the operation was tried and failed; 2 the Vault's\n"
    "state stops the command (not activated, already activated, legacy, opens\n"
    "under neither derivation, nothing to recover); 64 the command line is wrong;\n"
    "65 an argument or the input is malformed or unfit; 77 permission denied (the\n"
    "Vault is root's). A failure prints one line on stderr, naming the library's\n"
    "code where there is one, as in\n"
    "  tarvpki activate: TARVPKI_E_BAD_UUID (13): the UUID text does not parse\n"
    "\n"
    "tarvpki --version prints the version. See tarvpki(1) and tarvpki-migrate(8).\n";

constexpr const char *peer_help =
    "Usage: tarvpki peer keygen [--hex] FILE\n"
    "       tarvpki peer seal --key FILE --to DEVICE_BOX_PK [--z85] [-o OUT] [IN]\n"
    "       tarvpki peer open --key FILE --from DEVICE_BOX_PK [--z85] [-o OUT] [IN]\n"
    "\n"
    "The peer's side of an enrollment, for enrollment scripts and tests. These\n"
    "commands use libsodium directly and never touch the device's Vault.\n"
    "See tarvpki peer keygen --help, and so on.\n";

constexpr const char *z85_help =
    "Usage: tarvpki z85 encode [-o OUT] [IN]\n"
    "       tarvpki z85 decode [-o OUT] [IN]\n"
    "\n"
    "The library's Z85 codec on standard input (or the file IN). See\n"
    "tarvpki z85 encode --help and tarvpki z85 decode --help.\n";

struct Command {
    const char *name;  // one or two words
    int (*run)(const Args &);
    std::initializer_list<Option> options;
    std::size_t min_positional, max_positional;
    const char *help;
};

constexpr Option json{"--json", false}, hex{"--hex", false}, z85_text{"--z85", false}, out{"-o", true, "--output"},
    key{"--key", true}, to{"--to", true}, from{"--from", true}, force{"--force", false}, yes{"--yes", false},
    check{"--check", false}, peer_keys{"--peer-keys", true};

const Command commands[] = {
    {"status", run_status, {json, hex}, 0, 0,
     "Usage: tarvpki status [--hex] [--json]\n"
     "\n"
     "Shows the device's Vault without changing it: whether it exists and under\n"
     "which key derivation it opens, whether a set-aside Vault waits at\n"
     "/.system_info/Sone.8 (see tarvpki recover), whether the device is activated,\n"
     "the enrollment UUID, the device's box_pk and sign_pk and, once activated,\n"
     "the peer's two public keys. Never a secret key, never the device secret.\n"
     "With no Vault it says so and creates none. A Vault that does not open under\n"
     "the current key derivation is reported and left where it is (exit 2), and\n"
     "so is anything but a regular file at the path (57), which is never opened.\n"
     "It says when both files wait: Sone.9 is not trusted and Sone.8 is taken, so\n"
     "every program's load fails until tarvpki recover settles them.\n"
     "\n"
     "Options:\n"
     "  --hex    keys in hex instead of Z85\n"
     "  --json   the whole as one JSON object on one line, every field present\n"
     "           (null where the Vault did not open to tell), as described by\n"
     "           tarvpki-status.schema.json (its \"format\" field is 1)\n"},
    // Any number of words: activate names a key the shell split.
    {"activate", run_activate, {hex, peer_keys}, 1, SIZE_MAX,
     "Usage: tarvpki activate [--hex] --peer-keys FILE UUID\n"
     "       tarvpki activate [--hex] UUID PEER_BOX_PK PEER_SIGN_PK\n"
     "\n"
     "Enrolls the device with a peer: records the enrollment UUID (36 characters,\n"
     "as in 3d5f0c8a-7b2e-4f19-a6c4-e0b1d2f3a4b5) and the peer's crypto_box and\n"
     "signing public keys (40 characters of Z85 or 64 of hex each), writes the\n"
     "Vault and prints the new state. Creates the Vault on first use, and says\n"
     "\"created\" once it is written. A device activated with another enrollment\n"
     "is refused with TARVPKI_E_ALREADY_ACTIVATED: deactivate it first; the same\n"
     "enrollment again changes nothing and syncs the Vault's folder.\n"
     "A box key of low order (all zero, say) is refused: nothing seals to it.\n"
     "Z85 holds characters the shell treats specially: quote each key ('...').\n"
     "The keys are derived first: an identifier of the device that cannot be\n"
     "read is named (54), and nothing is moved. A Vault replaced between the\n"
     "command's look and its load is never used, and nothing is written.\n"
     "\n"
     "Options:\n"
     "  --peer-keys FILE  read the two keys from FILE (- for standard input), as\n"
     "                    the line tarvpki peer keygen prints: BOX_PK SIGN_PK\n"
     "  --hex             show keys in hex instead of Z85\n"},
    {"deactivate", run_deactivate, {hex}, 0, 0,
     "Usage: tarvpki deactivate [--hex]\n"
     "\n"
     "Drops the enrollment UUID, writes the Vault and prints the new state. The\n"
     "peer's keys stay in the Vault until the next activation. With no Vault\n"
     "there is nothing to drop, and none is created; a device not activated is\n"
     "left as it is, and the Vault's folder is synced.\n"
     "\n"
     "Options:\n"
     "  --hex    show keys in hex instead of Z85\n"},
    {"seal", run_seal, {z85_text, out}, 0, 1,
     "Usage: tarvpki seal [--z85] [-o OUT] [IN]\n"
     "\n"
     "Seals the file IN (standard input without it, or with -) for the enrolled\n"
     "peer with crypto_box under a fresh nonce. The container is the 24-byte nonce\n"
     "followed by the sealed data (16-byte tag, then the encrypted message).\n"
     "Refused on a device that is not activated.\n"
     "\n"
     "Options:\n"
     "  --z85    write the container as one line of text for pasting: the Z85 of\n"
     "           the data's 4-byte big-endian length, of the nonce, and of the data\n"
     "           with zero bytes appended up to a multiple of 4\n"
     "  -o OUT   write to the file OUT instead of standard output: a new file of\n"
     "           mode 0600, written in full and then renamed over OUT (a link at\n"
     "           OUT to a regular file is replaced, not followed; a link to\n"
     "           anything else or to a standard stream, such as /dev/stdout, and\n"
     "           a FIFO or device are refused, and so is any file in the Vault's\n"
     "           folder, 64); -o - is standard output, where binary output goes\n"
     "           to a terminal only when -o - asks for it\n"},
    {"open", run_open, {z85_text, out}, 0, 1,
     "Usage: tarvpki open [--z85] [-o OUT] [IN]\n"
     "\n"
     "Opens a container that the enrolled peer sealed for this device (the file IN,\n"
     "or standard input) and writes the message. A truncated or malformed container\n"
     "is refused before the Vault is opened; one that does not authenticate gives\n"
     "TARVPKI_E_DECRYPT. Refused on a device that is not activated.\n"
     "\n"
     "Options:\n"
     "  --z85    the container is the text form that seal --z85 writes\n"
     "  -o OUT   write the message to the file OUT, as seal -o does; -o - is\n"
     "           standard output, where a message goes to a terminal without it\n"
     "           when it is printable UTF-8 text\n"},
    {"migrate", run_migrate, {check}, 0, 0,
     "Usage: tarvpki migrate [--check]\n"
     "\n"
     "The same as tarvpki-migrate: moves a Vault written under the legacy key\n"
     "derivation to the current one with the same keys and enrollment, replacing\n"
     "the file atomically. Run it before the first program that opens the Vault\n"
     "after the upgrade. A current Vault, or none, is left as it is.\n"
     "\n"
     "Options:\n"
     "  --check  change nothing; exit 0 when the Vault is current or absent, 1 when\n"
     "           it needs migrating, 2 when it opens under neither derivation or\n"
     "           is no regular file\n"},
    {"recover", run_recover, {force}, 0, 0,
     "Usage: tarvpki recover [--force]\n"
     "\n"
     "Brings back a Vault that was set aside to /.system_info/Sone.8, as happens\n"
     "when a program opened a legacy Vault before it was migrated, or after a\n"
     "passing read error. The current Vault is kept as Sone.9.replaced, Sone.8 is\n"
     "moved back into place and migrated if it opens under the legacy derivation.\n"
     "If it opens under neither derivation of this device, or a step or the\n"
     "migration fails, every file is put back as it was. Only renames, under the\n"
     "Vault's lock and never over a file: a crash at any step leaves every Vault\n"
     "file whole, Sone.9 is never absent part-way, and a file that another\n"
     "process put in meanwhile stops it.\n"
     "\n"
     "Refused while the current Vault is activated, or when it does not open to\n"
     "tell, unless --force; refused whenever Sone.9.replaced is taken (move it\n"
     "away first). No file that opens is ever lost.\n"
     "\n"
     "Options:\n"
     "  --force  replace the current Vault even so (it is kept as Sone.9.replaced)\n"},
    {"reset", run_reset, {yes, hex}, 0, 0,
     "Usage: tarvpki reset --yes [--hex]\n"
     "\n"
     "Sets the Vault aside to /.system_info/Sone.8, as the library does with a\n"
     "Vault it cannot trust, and starts a fresh one with new keys, not activated.\n"
     "The only command that goes past a Vault that does not open. Refused when a\n"
     "set-aside Vault already waits at Sone.8 (it would be lost).\n"
     "\n"
     "The old Vault stays at Sone.8. Every version of a device's Vault is sealed\n"
     "under the same key and nonce, so the two files together weaken both: once\n"
     "the new Vault is in use, remove Sone.8 and every copy of it, or keep them as\n"
     "secret as the device. reset never removes it itself.\n"
     "\n"
     "Options:\n"
     "  --yes    confirm: the Vault's keys are replaced\n"
     "  --hex    show keys in hex instead of Z85\n"},
    {"peer keygen", run_peer_keygen, {hex}, 1, 1,
     "Usage: tarvpki peer keygen [--hex] FILE\n"
     "\n"
     "Makes a peer's crypto_box and signing key pairs and writes them to the new\n"
     "file FILE (mode 0600; an existing file is never overwritten, nor one that\n"
     "appears meanwhile; standard output and the Vault's folder are never one),\n"
     "one line \"name: value\" each for box_pk (32 bytes), box_sk (32), sign_pk\n"
     "(32) and sign_sk (64: the seed, then sign_pk), values in Z85. peer seal and\n"
     "peer open take exactly such a file, of mode 0600 or stricter: each of the\n"
     "four lines once, public keys matching their secret keys (keygen's public\n"
     "line in its place is said to be that).\n"
     "Prints the two public keys on one line, BOX_PK SIGN_PK, the line that\n"
     "activate --peer-keys reads.\n"
     "\n"
     "Options:\n"
     "  --hex    print the two public keys in hex instead of Z85\n"},
    {"peer seal", run_peer_seal, {key, to, z85_text, out}, 0, 1,
     "Usage: tarvpki peer seal --key FILE --to DEVICE_BOX_PK [--z85] [-o OUT] [IN]\n"
     "\n"
     "Seals IN (or standard input) from the peer whose key file is FILE to the\n"
     "device whose box_pk is given (as tarvpki status shows it), in the container\n"
     "that tarvpki open reads. Never touches the Vault.\n"},
    {"peer open", run_peer_open, {key, from, z85_text, out}, 0, 1,
     "Usage: tarvpki peer open --key FILE --from DEVICE_BOX_PK [--z85] [-o OUT] [IN]\n"
     "\n"
     "Opens a container that tarvpki seal wrote on the device whose box_pk is\n"
     "given, for the peer whose key file is FILE. Never touches the Vault.\n"},
    {"z85 encode", run_z85_encode, {out}, 0, 1,
     "Usage: tarvpki z85 encode [-o OUT] [IN]\n"
     "\n"
     "Encodes standard input (or IN), a multiple of 4 bytes taken byte for byte,\n"
     "as Z85 text with the library's codec. The output ends with a newline.\n"
     "-o OUT writes it as seal -o does (never in the Vault's folder).\n"},
    {"z85 decode", run_z85_decode, {out}, 0, 1,
     "Usage: tarvpki z85 decode [-o OUT] [IN]\n"
     "\n"
     "Decodes Z85 text from standard input (or IN), a multiple of 5 characters,\n"
     "with the library's codec. One trailing newline (LF or CRLF) is dropped;\n"
     "anything else outside the Z85 alphabet, or a group above 2^32 - 1, is\n"
     "refused (65). The bytes go to a terminal only with -o -; -o OUT writes\n"
     "them as seal -o does (never in the Vault's folder).\n"},
};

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

int print(const char *text)
{
    std::fputs(text, stdout);
    return exit_ok;
}

int run(int argc, char **argv, std::string &prefix)
{
    if (argc < 2)
        return usage(prefix, "no command given");
    if (is_help(argv[1]) || std::strcmp(argv[1], "help") == 0)
        return print(program_help);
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
        return print(first == "peer" ? peer_help : z85_help);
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
                return print(command.help);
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
