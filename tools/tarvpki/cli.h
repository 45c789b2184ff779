// What the tarvpki subcommands share: exit statuses, the one-line failure,
// the command line, reading input and writing output, key texts, and the
// sealed-message container in its binary and text forms.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarvpki_cli {

using Bytes = std::vector<unsigned char>;

// Exit statuses (64 and 65 as in sysexits.h).
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;   // the operation failed
inline constexpr int exit_vault = 2;    // the Vault's state stops the command (migrate, recover)
inline constexpr int exit_usage = 64;   // the command line cannot be understood
inline constexpr int exit_data = 65;    // an argument or the input is malformed

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t nonce_size = 24;
inline constexpr std::size_t tag_size = 16;

// Releases what the library's Z85 codec allocated.
struct FreeDeleter {
    void operator()(void *p) const;
};

struct Option {
    const char *name;  // "--z85", "-o", ...
    bool takes_value;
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

// Parses argv (after the subcommand's words) against the options; positional
// arguments between min and max. nullopt after a usage failure was printed.
std::optional<Args> parse_args(const std::string &command, std::span<char *const> argv,
                               std::initializer_list<Option> options, std::size_t min_positional,
                               std::size_t max_positional);

// The whole of the file named by the first positional argument, or of
// standard input without one (or with "-"). nullopt after a failure was printed.
std::optional<Bytes> read_input(const Args &args);
// Writes bytes to -o FILE (created with mode 0600) or to standard output.
// False after a failure was printed.
bool write_output(const Args &args, std::span<const unsigned char> bytes);

// Z85 text of bytes (a multiple of 4) through the library's codec.
std::string z85(std::span<const unsigned char> bytes);
// Bytes of Z85 text, refusing what the non-validating decoder would accept
// silently (characters outside the alphabet, groups above 2^32 - 1): the
// text must be what the encoder gives for the decoded bytes.
std::optional<Bytes> z85_strict(const std::string &text);
std::string hex(std::span<const unsigned char> bytes);

// A 32-byte public key given as 40 characters of Z85 or 64 of hex.
std::optional<std::array<unsigned char, key_size>> parse_key(const std::string &text);

// A sealed message as it travels: the nonce, then data (tag and ciphertext).
struct Container {
    std::array<unsigned char, nonce_size> nonce{};
    Bytes data;
};

// The container's bytes: binary (nonce then data) or, with --z85, one line
// of text: Z85 of data's 4-byte big-endian length, of the nonce, and of data
// padded with zero bytes to a multiple of 4.
Bytes format_container(const Container &container, bool text);
// The container of input bytes; nullopt after a failure (a library code
// where one fits) was printed.
std::optional<Container> parse_container(const Args &args, const Bytes &input, bool text);

// The container in the input (read_input, then parse_container, with
// --z85 for the text form): exit_ok, or the status of the printed failure.
int read_container(const Args &args, Container &container);

// Input with one trailing newline removed, for text read from a pipe.
std::string without_newline(const Bytes &input);

}  // namespace tarvpki_cli
