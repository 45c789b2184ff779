// SPDX-License-Identifier: ISC
// What the tarvpki subcommands share: exit statuses, the one-line failure,
// the command line, reading input and writing output, key texts, and the
// sealed-message container in its binary and text forms.
#pragma once

#include "exit_status.h"
#include "secret.h"

#include <tarvpki.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvpki_cli {

// Public bytes: containers, public keys. Secrets and messages live in SecretBytes.
using Bytes = std::vector<unsigned char>;

// Exit statuses, one rule for both tools (exit_status.h).
using tarvpki_tools::exit_data;
using tarvpki_tools::exit_denied;
using tarvpki_tools::exit_failed;
using tarvpki_tools::exit_ok;
using tarvpki_tools::exit_usage;
using tarvpki_tools::exit_vault;

// An option as the command line gives it and as --help shows it.
struct Option {
    const char *name;                 // "--z85", "-o", ...: the name Args knows it by
    const char *value = nullptr;      // the value's name in the help ("OUT"); nullptr: it takes none
    const char *long_name = nullptr;  // "--output" for "-o"
    const char *what = "";            // its one line in --help

    bool takes_value() const { return value != nullptr; }
};

// The parsed command line of one subcommand.
struct Args {
    std::string command;  // "seal", "peer open", ...: the prefix of its messages
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;

    bool has(const char *name) const;
    // The option's value, nullptr when it was not given.
    const std::string *value(const char *name) const;
};

// Prints "tarvpki COMMAND: message" as the one line on stderr and gives status.
int fail(const Args &args, int status, const std::string &message);
// The same for a library code: "tarvpki COMMAND: NAME (n): meaning[: detail]".
int fail_code(const Args &args, int status, int code, const std::string &detail = {});

// Parses argv (after the subcommand's words) against the options, as getopt
// does (-oFILE, --output FILE, --output=FILE, -- ends the options), except
// that a word of more than two characters that begins with a single '-' and
// is no option is an argument: Z85 text may begin with '-'. Positional
// arguments between min and max. nullopt after a usage failure was printed.
std::optional<Args> parse_args(const std::string &command, std::span<char *const> argv,
                               std::initializer_list<Option> options, std::size_t min_positional,
                               std::size_t max_positional);

// The largest input a command reads, and the library's code for longer input
// (0 where none applies).
struct InputLimit {
    std::uint64_t bytes;
    int code;
};
// The library's bounds: the longest sealed data it opens (its length is a
// 32-bit count), and so the longest message it seals.
inline constexpr std::uint64_t max_sealed = UINT32_MAX;
inline constexpr std::uint64_t max_message = max_sealed - TARVPKI_TAG_BYTES;

// The whole of the file named by the first positional argument, or of
// standard input without one (or with "-"), at most limit.bytes, in memory
// that is wiped on release. nullopt after a failure was printed: exit_data
// for longer input, else exit_failed (status gives which).
std::optional<SecretBytes> read_input(const Args &args, const InputLimit &limit, int &status);

// What a command writes, for where it may go: text goes anywhere; binary
// output goes to a terminal only when -o - asks for it; a message goes to a
// terminal as it is when it is printable UTF-8 text (no control character
// but tabs and line ends), else as binary output does.
enum class Output { text, binary, message };
// Whether output may go where -o sends it, checked before the command reads
// or opens anything: -o FILE in the Vault's folder (however the path leads
// there) is refused (exit_usage), and so is binary output to a terminal.
// exit_ok, or the status of the failure it printed.
int check_output(const Args &args, Output output);
// The same for a file a command writes by name (peer keygen's FILE).
int check_output_file(const Args &args, const std::string &path);
// Writes bytes to -o FILE, or to standard output without -o or with -o -.
// exit_ok, or the status of the failure it printed.
int write_output(const Args &args, std::span<const unsigned char> bytes, Output output);
// Puts bytes in a file at path as the Vault is written: a new file of mode
// 0600 in the same folder, written, synced and renamed over the name, then
// the folder is synced; every step relative to the folder's descriptor. A
// link to a regular file there is replaced, never followed; a link to
// anything else or to one of the command's standard streams (/dev/stdout),
// a FIFO, a device or a folder is refused and stays, and nothing is ever
// written in the Vault's folder. With Existing::keep a file at the name,
// also one that appears meanwhile, is never replaced. A failure leaves no
// new file behind. exit_ok, or the status of the failure it printed.
enum class Existing { replace, keep };
int write_output_file(const Args &args, const std::string &path, std::span<const unsigned char> bytes,
                       Existing existing);

// Text for bytes, with one trailing newline (LF or CRLF) dropped.
std::string_view text_line(std::span<const unsigned char> input);

// Z85 text of public bytes (a multiple of 4) through the library's codec.
std::string z85(std::span<const unsigned char> bytes);
// Appends the Z85 text of secret bytes; false when memory runs out. No copy
// of the text stays behind, and none of the whole text is made on the way:
// room for it is taken first and the codec's text appended a part at a time.
bool append_z85(SecretBytes &out, std::span<const unsigned char> bytes);
// Decodes Z85 text into out, which must hold text.size() / 5 * 4 bytes,
// refusing what the non-validating decoder would accept silently
// (characters outside the alphabet, groups above 2^32 - 1): the text must be
// what the encoder gives for the decoded bytes. No copy stays behind; the
// text is decoded a part at a time, so no copy of the whole is made.
bool z85_strict(std::string_view text, std::span<unsigned char> out);
// The same into a new buffer of public bytes.
std::optional<Bytes> z85_bytes(std::string_view text);
// Lower-case hexadecimal text of public bytes.
std::string hex_text(std::span<const unsigned char> bytes);

// A 32-byte public key given as 40 characters of Z85 or 64 of hex (either case).
std::optional<std::array<unsigned char, TARVPKI_KEY_BYTES>> parse_key(const std::string &text);
// Why parse_key refused the key `name` (PEER_BOX_PK, --to, ...): what a key
// is, and for a word of neither length, how many characters it has and that
// a Z85 key given unquoted is split or changed by the shell.
std::string key_refusal(const std::string &name, const std::string &text);
// The hint for a key given unquoted, for a command line of the wrong length.
extern const char *const quote_keys_hint;

// A sealed message as it travels: the nonce, then data (tag and ciphertext).
struct Container {
    std::array<unsigned char, TARVPKI_NONCE_BYTES> nonce{};
    SecretBytes data;
    // Binary input that is all Z85 characters: the text form without --z85?
    bool looks_like_text = false;
};

// The detail for a container that does not open: a hint when it looked like
// the other form.
std::string open_hint(const Container &container);

// The container's bytes, made in one buffer of their exact size: binary
// (nonce then data) or, with --z85, one line of text: Z85 of data's 4-byte
// big-endian length, of the nonce, and of data padded with zero bytes to a
// multiple of 4. nullopt when memory runs out.
std::optional<SecretBytes> format_container(std::span<const unsigned char, TARVPKI_NONCE_BYTES> nonce,
                                            std::span<const unsigned char> data, bool text);
// The container of input bytes, which it takes over: the binary form's data
// is the input's own buffer, the text form's is decoded from it, and the
// input is released on return. So a container never costs a second copy of
// its input. nullopt after a failure (a library code where one fits) was
// printed.
std::optional<Container> parse_container(const Args &args, SecretBytes input, bool text);

// The container in the input (read_input, then parse_container, with
// --z85 for the text form): exit_ok, or the status of the printed failure.
int read_container(const Args &args, Container &container);

}  // namespace tarvpki_cli
