// SPDX-License-Identifier: ISC
// What the tarvpki subcommands share: exit statuses, the one-line failure,
// the command line, reading input and writing output, key texts, and the
// sealed-message container in its binary and text forms.
#pragma once

#include "secret.h"

#include "exit_status.h"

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

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t nonce_size = 24;
inline constexpr std::size_t tag_size = 16;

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
// The library's bounds: the longest message it seals, the longest sealed
// data it opens.
inline constexpr std::uint64_t max_message = 4294967279;
inline constexpr std::uint64_t max_sealed = 4294967295;

// The whole of the file named by the first positional argument, or of
// standard input without one (or with "-"), at most limit.bytes, in memory
// that is wiped on release. nullopt after a failure was printed: exit_data
// for longer input, else exit_failed (status gives which).
std::optional<SecretBytes> read_input(const Args &args, const InputLimit &limit, int &status);

// Whether binary output may go where -o sends it: standard output that is a
// terminal is refused unless -o - asks for it. False after the failure
// (exit_usage) was printed.
bool binary_output_allowed(const Args &args);
// Writes bytes to -o FILE, or to standard output without -o or with -o -.
// False after a failure was printed.
bool write_output(const Args &args, std::span<const unsigned char> bytes);
// Puts bytes in a file at path as the Vault is written: a new file of mode
// 0600 in the same folder, written, synced and renamed over the name, then
// the folder is synced. A link to a regular file there is replaced, never
// followed; a link to anything else or to one of the command's standard
// streams (/dev/stdout), a FIFO, a device or a folder is refused and stays.
// With replace false an existing name is never overwritten. A failure
// leaves no new file behind; false after it was printed.
bool write_file(const Args &args, const std::string &path, std::span<const unsigned char> bytes, bool replace);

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
std::string hex(std::span<const unsigned char> bytes);

// A 32-byte public key given as 40 characters of Z85 or 64 of hex (either case).
std::optional<std::array<unsigned char, key_size>> parse_key(const std::string &text);

// A sealed message as it travels: the nonce, then data (tag and ciphertext).
struct Container {
    std::array<unsigned char, nonce_size> nonce{};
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
std::optional<SecretBytes> format_container(std::span<const unsigned char, nonce_size> nonce,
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
