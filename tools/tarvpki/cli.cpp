// SPDX-License-Identifier: ISC
#include "cli.h"

#include "z85/z85.h"

#include "errors.h"

#include <tarvpki.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sodium.h>

namespace tarvpki_cli {
namespace {

// Bytes of the data length that opens a container's text form. Four bytes are one whole Z85 group,
// so the field takes five characters and needs no padding.
constexpr std::size_t length_size = 4;

// Z85 characters of n bytes.
constexpr std::size_t z85_chars(std::size_t bytes) { return bytes / 4 * 5; }

// Releases what the library's Z85 codec allocated, wiping its n bytes first.
void release(void *p, std::size_t n)
{
    // sodium_memzero is used because a compiler may drop a plain memset of memory that is freed
    // right after. A null p is accepted, so callers can release a failed result as it is.
    if (p != nullptr)
        sodium_memzero(p, n);
    std::free(p);
}

// The Z85 commands work on parts of this many bytes, so that the codec's
// own buffers stay small beside the input and the output.
constexpr std::size_t z85_part_bytes = 65536;

// z85_strict for a part of the text: decoded, then encoded again, which
// must give the part itself. out holds part.size() / 5 * 4 bytes.
bool z85_strict_part(std::string_view part, std::span<unsigned char> out)
{
    // The decoder takes a NUL-terminated string.
    SecretBytes terminated;
    // The part is a view into a longer text and has no terminator of its own; without the added
    // NUL the decoder would run on past its end.
    if (!terminated.append({reinterpret_cast<const unsigned char *>(part.data()), part.size()}) ||
        !terminated.append(std::array<unsigned char, 1>{0}))
        return false;
    unsigned char *decoded = Z85_decode(reinterpret_cast<const char *>(terminated.data()));
    if (decoded == nullptr)
        return false;
    // The decoder gives no length, so out.size() is taken as what it decoded. That holds only for
    // whole groups without a NUL inside, which z85_strict checks before it calls.
    std::copy(decoded, decoded + out.size(), out.begin());
    release(decoded, out.size());
    // Five characters can spell values up to 85^5 - 1 = 4437053124, more than the 4294967295 that
    // four bytes hold. Such a group cannot encode back to itself, so the comparison refuses it and
    // each value keeps one spelling.
    char *encoded = Z85_encode(out.data(), out.size());
    const bool same = encoded != nullptr && std::memcmp(encoded, part.data(), part.size()) == 0;
    release(encoded, encoded != nullptr ? part.size() : 0);
    return same;
}

// Takes both cases. Gives -1 for any other character, so callers must test the sign before they
// shift the result.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether the input is one line of Z85 characters, as the text form is.
bool z85_line(std::span<const unsigned char> input)
{
    // The length is not checked to be a multiple of five: the answer only serves a hint. A newline
    // inside the text is outside the alphabet and gives false.
    const std::string_view line = text_line(input);
    return !line.empty() && line.find_first_not_of(tarvpki::z85_alphabet) == std::string_view::npos;
}

// Whether the input holds bytes that no text holds (control bytes, or bytes
// beyond ASCII), apart from its one trailing newline.
bool binary(std::span<const unsigned char> input)
{
    const std::string_view line = text_line(input);
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
    // compare wrongly. A tab counts as binary too.
    return std::any_of(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte > 0x7e;
    });
}

// The option a word names: "-o" or "--output", also "-oFILE" and
// "--output=FILE" (value then holds FILE and inline_value is set).
const Option *find_option(std::initializer_list<Option> options, const std::string &word, std::string &value,
                          bool &inline_value)
{
    // Only "--" words are split at '='. In "-o=x" the sign belongs to the value, which becomes
    // "=x" through the short form below.
    const std::size_t equals = word.starts_with("--") ? word.find('=') : std::string::npos;
    const std::string name = word.substr(0, equals);
    for (const Option &option : options) {
        if (name == option.name || (option.long_name != nullptr && name == option.long_name)) {
            inline_value = equals != std::string::npos;
            value = inline_value ? word.substr(equals + 1) : std::string();
            return &option;
        }
        // Only options that take a value are matched by prefix, so short flags cannot be run
        // together. The whole option.name is compared with two characters, so an option whose name
        // is itself long never matches here. The pointer returned points into the caller's list
        // and lives no longer than it.
        if (!word.starts_with("--") && word.size() > 2 && option.takes_value() &&
            word.compare(0, 2, option.name) == 0) {
            inline_value = true;
            value = word.substr(2);
            return &option;
        }
    }
    return nullptr;
}

}  // namespace

bool Args::has(const char *name) const { return value(name) != nullptr; }

// Ask by Option::name: parse_args stores that, whichever spelling was typed. The result is null
// when the option was not given and points to an empty string when it was given without a value,
// which is how has() tells them apart. It points into options, so it must not outlive this Args.
const std::string *Args::value(const char *name) const
{
    for (const auto &[option, text] : options)
        if (option == name)
            return &text;
    return nullptr;
}

int fail(const Args &args, int status, const std::string &message)
{
    std::fflush(stdout);  // what was printed comes first, also into a shared pipe
    std::fprintf(stderr, "tarvpki %s: %s\n", args.command.c_str(), message.c_str());
    return status;
}

int fail_code(const Args &args, int status, int code, const std::string &detail)
{
    std::string message = tarvpki_tools::describe_error(code);
    if (!detail.empty())
        message += ": " + detail;
    return fail(args, status, message);
}

// Each refusal prints its own line through fail() and gives nullopt; the status is not handed
// back, so the caller must choose its exit status itself.
std::optional<Args> parse_args(const std::string &command, std::span<char *const> argv,
                               std::initializer_list<Option> options, std::size_t min_positional,
                               std::size_t max_positional)
{
    Args args{command, {}, {}};
    const std::string see = " (see tarvpki " + command + " --help)";
    bool options_done = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string word = argv[i];
        // A lone "-" is an argument, not an option. After the first "--" everything is an
        // argument, a second "--" included.
        if (options_done || word == "-" || !word.starts_with("-")) {
            args.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            options_done = true;
            continue;
        }
        std::string value;
        bool inline_value = false;
        const Option *known = find_option(options, word, value, inline_value);
        // Z85 text may begin with '-': a word that is no known option and
        // neither "--name" nor "-x" is an argument, such as a public key.
        if (known == nullptr && !word.starts_with("--") && word.size() != 2) {
            args.positional.push_back(word);
            continue;
        }
        // Keeps a value out of the messages: "--output=FILE" is shown as "--output" and "-oFILE"
        // as "-o".
        const std::string shown = word.substr(0, word.starts_with("--") ? word.find('=') : 2);
        if (known == nullptr) {
            fail(args, exit_usage, "unknown option " + shown + see);
            return std::nullopt;
        }
        // Compared by the stored name, so "-o a --output b" also counts as given twice.
        if (args.has(known->name)) {
            fail(args, exit_usage, shown + " given twice" + see);
            return std::nullopt;
        }
        if (inline_value && !known->takes_value()) {
            fail(args, exit_usage, shown + " takes no value" + see);
            return std::nullopt;
        }
        // The next word is taken as the value whatever it looks like: "-o --z85" sets the value
        // "--z85" and not a second option.
        if (known->takes_value() && !inline_value) {
            if (i + 1 == argv.size()) {
                fail(args, exit_usage, word + " needs a value" + see);
                return std::nullopt;
            }
            value = argv[++i];
        }
        args.options.emplace_back(known->name, value);
    }
    // Counted last, so an unknown or repeated option is reported before a wrong number of
    // arguments.
    if (args.positional.size() < min_positional || args.positional.size() > max_positional) {
        fail(args, exit_usage, "wrong number of arguments" + see);
        return std::nullopt;
    }
    return args;
}

// Gives a view into input, which must outlive it. At most one line end is taken off, "\n" or
// "\r\n"; a second newline or a lone "\r" stays and fails the Z85 checks later.
std::string_view text_line(std::span<const unsigned char> input)
{
    std::string_view text(reinterpret_cast<const char *>(input.data()), input.size());
    if (text.ends_with('\n'))
        text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
    return text;
}

bool append_z85(SecretBytes &out, std::span<const unsigned char> bytes)
{
    // The division tests for overflow before the sum in reserve() is formed. Any length that is
    // not whole groups is refused, because the codec has no padding.
    if (bytes.size() % 4 != 0 || bytes.size() / 4 > (SIZE_MAX - out.size()) / 5 ||
        !out.reserve(out.size() + z85_chars(bytes.size())))
        return false;
    // A part is a multiple of four bytes, so the encoded parts join to the same text as one pass
    // would give: 65536 bytes make 81920 characters. After a failure midway out keeps the earlier
    // parts, so callers must discard it.
    for (std::size_t at = 0; at < bytes.size(); at += z85_part_bytes) {
        const auto part = bytes.subspan(at, std::min(z85_part_bytes, bytes.size() - at));
        char *text = Z85_encode(part.data(), part.size());
        if (text == nullptr)
            return false;
        const std::size_t n = z85_chars(part.size());
        // The result is held until the codec's buffer is released, so that a failed append does
        // not leak it.
        const bool appended = out.append({reinterpret_cast<const unsigned char *>(text), n});
        release(text, n);
        if (!appended)
            return false;
    }
    return true;
}

std::string z85(std::span<const unsigned char> bytes)
{
    SecretBytes text;
    if (!append_z85(text, bytes))
        std::abort();  // only for a length not a multiple of 4, or no memory
    return std::string(reinterpret_cast<const char *>(text.data()), text.size());
}

bool z85_strict(std::string_view text, std::span<unsigned char> out)
{
    // out must fit exactly, as 32 bytes do for 40 characters. A NUL is refused here because it
    // would end the decoder's string early while z85_strict_part still copies the full length.
    if (text.size() % 5 != 0 || out.size() != text.size() / 5 * 4 || text.find('\0') != std::string_view::npos)
        return false;
    for (std::size_t at = 0; at < text.size(); at += z85_chars(z85_part_bytes)) {
        const std::string_view part = text.substr(at, z85_chars(z85_part_bytes));
        if (!z85_strict_part(part, out.subspan(at / 5 * 4, part.size() / 5 * 4))) {
            // Wipes all of out, since earlier parts were already decoded into it: a caller never
            // gets half a result. Empty text with an empty out is valid and skips the loop.
            sodium_memzero(out.data(), out.size());
            return false;
        }
    }
    return true;
}

std::optional<Bytes> z85_bytes(std::string_view text)
{
    // The size rounds down: 7 characters give 4 bytes here, and z85_strict then refuses the text
    // because 7 is not a multiple of 5.
    Bytes bytes(text.size() / 5 * 4);
    if (!z85_strict(text, bytes))
        return std::nullopt;
    return bytes;
}

std::string hex_text(std::span<const unsigned char> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// The length alone chooses the form, 40 characters for Z85 and 64 for hex, so the two cannot be
// confused. Nothing is trimmed: a key with a trailing space is refused.
std::optional<std::array<unsigned char, TARVPKI_KEY_BYTES>> parse_key(const std::string &text)
{
    std::array<unsigned char, TARVPKI_KEY_BYTES> key{};
    if (text.size() == z85_chars(TARVPKI_KEY_BYTES)) {
        if (!z85_strict(text, key))
            return std::nullopt;
        return key;
    }
    if (text.size() != 2 * TARVPKI_KEY_BYTES)
        return std::nullopt;
    for (std::size_t i = 0; i < TARVPKI_KEY_BYTES; ++i) {
        // "a3" gives 10 and 3, and 10 << 4 | 3 is 163. Both are tested before the shift because
        // either may be -1.
        const int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        key[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return key;
}

const char *const quote_keys_hint =
    "Z85 keys must be quoted ('...'): unquoted, the shell splits or changes a key at & ; < > ( ) $ | * ? and the "
    "like";

std::string key_refusal(const std::string &name, const std::string &text)
{
    std::string why = name + " is neither 40 characters of Z85 nor 64 of hex";
    // The count is added only when the length is wrong. At a length of 40 or 64 the characters are
    // at fault and the first sentence says enough. The text itself is not printed, only its size.
    if (text.size() != z85_chars(TARVPKI_KEY_BYTES) && text.size() != 2 * TARVPKI_KEY_BYTES) {
        // Hex digits alone hold nothing that a shell splits or changes, so the quoting hint is
        // kept for other texts.
        const bool hex =
            !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
        why += " (it has " + std::to_string(text.size()) + (hex ? " hex digits)" : " characters: " +
                                                                                     std::string(quote_keys_hint) + ")");
    }
    return why;
}

// The binary form is the nonce followed by the data, with no length. The text form is the length,
// the nonce, the data padded to whole groups, and a newline; parse_container checks for exactly
// this layout.
std::optional<SecretBytes> format_container(std::span<const unsigned char, TARVPKI_NONCE_BYTES> nonce,
                                            std::span<const unsigned char> data, bool text)
{
    SecretBytes out;
    if (!text) {
        if (!out.reserve(nonce.size() + data.size()) || !out.append(nonce) || !out.append(data))
            return std::nullopt;
        return out;
    }
    // Written with the highest byte first on any machine: 300 becomes 0, 0, 1, 44. The field holds
    // 32 bits, so the data must be shorter than 4 GiB.
    const auto length = static_cast<std::uint32_t>(data.size());
    const std::array<unsigned char, length_size> length_bytes = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    // The data's last, short group is padded in a group of its own, so the
    // data itself is never copied to be padded.
    const std::size_t whole = data.size() / 4 * 4;
    // Starts as zeros, so the bytes after the copied rest are the zero padding that
    // parse_container insists on.
    std::array<unsigned char, 4> last{};
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(whole), data.end(), last.begin());
    // For 18 bytes whole is 16 and padded 20, which makes 25 characters; for 16 bytes both are 16
    // and no padding group is written.
    const std::size_t padded = whole + (whole != data.size() ? last.size() : 0);
    // The appends run in the order of the text form, and the first failure stops the rest. For 18
    // bytes of data the reserve is 5 + 30 + 25 + 1 = 61 characters.
    if (!out.reserve(z85_chars(length_size) + z85_chars(TARVPKI_NONCE_BYTES) + z85_chars(padded) + 1) ||
        !append_z85(out, length_bytes) || !append_z85(out, nonce) || !append_z85(out, data.first(whole)) ||
        (whole != data.size() && !append_z85(out, last)) || !out.append(std::array<unsigned char, 1>{'\n'}))
        return std::nullopt;
    return out;
}

// Takes input by value so that the binary form can hand its buffer on as the data instead of
// copying it. Every nullopt has already printed its reason.
std::optional<Container> parse_container(const Args &args, SecretBytes input, bool text)
{
    const std::string too_short = "the container is cut short: it needs the 24-byte nonce and at least the 16-byte tag";
    Container container;
    if (!text) {
        if (input.size() < TARVPKI_NONCE_BYTES + TARVPKI_TAG_BYTES) {
            fail_code(args, exit_data, TARVPKI_E_BAD_CIPHERTEXT_LEN, too_short);
            return std::nullopt;
        }
        // The nonce must be copied out before erase_front drops it from input.
        std::copy(input.data(), input.data() + TARVPKI_NONCE_BYTES, container.nonce.begin());
        input.erase_front(TARVPKI_NONCE_BYTES);
        container.data = std::move(input);
        return container;
    }
    // line is a view into input, so this branch must not move or change input while it is in use.
    const std::string_view line = text_line(input.span());
    const std::size_t head = z85_chars(length_size) + z85_chars(TARVPKI_NONCE_BYTES);
    if (line.size() < head) {
        fail_code(args, exit_data, TARVPKI_E_BAD_CIPHERTEXT_LEN, too_short);
        return std::nullopt;
    }
    const auto length_bytes = z85_bytes(line.substr(0, z85_chars(length_size)));
    const auto nonce = z85_bytes(line.substr(z85_chars(length_size), z85_chars(TARVPKI_NONCE_BYTES)));
    const std::string_view data_text = line.substr(head);
    const std::size_t padded = data_text.size() / 5 * 4;
    // The data is decoded straight into the reserved spare room, which avoids a second buffer. It
    // joins the contents only with grow_into_spare, after z85_strict has accepted all of it.
    if (!container.data.reserve(padded)) {
        fail(args, exit_failed, "cannot allocate memory for the container's data");
        return std::nullopt;
    }
    if (!length_bytes || !nonce || !z85_strict(data_text, container.data.spare().first(padded))) {
        fail(args, exit_data,
             std::string("the container text is not Z85 of the form tarvpki seal --z85 writes") +
                 (binary(input.span()) ? " (the input is binary: leave out --z85)" : ""));
        return std::nullopt;
    }
    container.data.grow_into_spare(padded);
    // Widened before the shift: a first byte of 0x80 or more, shifted by 24 as an int, would
    // overflow. In 64 bits the length + 3 below cannot wrap either.
    const std::uint64_t length = std::uint64_t{(*length_bytes)[0]} << 24 | std::uint64_t{(*length_bytes)[1]} << 16 |
                                 std::uint64_t{(*length_bytes)[2]} << 8 | (*length_bytes)[3];
    if (length < TARVPKI_TAG_BYTES) {
        fail_code(args, exit_data, TARVPKI_E_BAD_CIPHERTEXT_LEN, too_short);
        return std::nullopt;
    }
    const std::span<const unsigned char> decoded = container.data.span();
    // The size test comes first because it keeps length within decoded, which the iterator needs.
    // A length of 18 rounds up to 20 and must match exactly, so added or missing groups are
    // refused, and the 2 bytes left over must be zero.
    if ((length + 3) / 4 * 4 != padded ||
        std::any_of(decoded.begin() + static_cast<std::ptrdiff_t>(length), decoded.end(),
                    [](unsigned char b) { return b != 0; })) {
        fail(args, exit_data,
             "the container text says " + std::to_string(length) + " bytes of data but holds " +
                 std::to_string(padded) + " (cut short, or not padded with zero bytes)");
        return std::nullopt;
    }
    std::copy(nonce->begin(), nonce->end(), container.nonce.begin());
    // Drops the padding, leaving the data exactly as long as it was before format_container padded
    // it.
    container.data.shrink(static_cast<std::size_t>(length));
    return container;
}

// container is assigned only on success; on failure the message is already printed and the caller
// just returns the status.
int read_container(const Args &args, Container &container)
{
    // The longest container that holds the longest data the library opens.
    const bool text = args.has("--z85");
    // In the text form the data rounds up to whole groups of five characters, and the last 2 leave
    // room for a "\r\n" line end.
    const std::uint64_t longest =
        text ? z85_chars(length_size) + z85_chars(TARVPKI_NONCE_BYTES) + (max_sealed + 3) / 4 * 5 + 2 : TARVPKI_NONCE_BYTES + max_sealed;
    int status = exit_ok;
    auto input = read_input(args, {longest, TARVPKI_E_BAD_CIPHERTEXT_LEN}, status);
    if (!input)
        return status;
    // Must be taken before the move below gives the input away.
    const bool looks_like_text = !text && z85_line(input->span());
    auto parsed = parse_container(args, std::move(*input), text);
    if (!parsed)
        return exit_data;
    container = std::move(*parsed);
    container.looks_like_text = looks_like_text;
    return exit_ok;
}

// Text read without --z85 passes parse_container once it has 40 bytes, because the binary form has
// no structure to check. The mistake shows only when the container does not open, which is where
// this hint helps.
std::string open_hint(const Container &container)
{
    return container.looks_like_text ? "the input looks like the text form of a container: give --z85" : "";
}

}  // namespace tarvpki_cli
