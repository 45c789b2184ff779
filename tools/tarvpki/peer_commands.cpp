// SPDX-License-Identifier: ISC
// The peer's side of an enrollment, for scripts and tests, and the Z85
// codec on standard input. None of these touches the Vault: the peer's key
// pairs live in a key file of its own, and sealing uses libsodium directly
// (main initialised it).
#include "commands.h"

#include "guarded.h"

#include <tarvpki.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvpki_cli {
namespace {

// The peer's key pairs: only ever in guarded memory (GuardedKeys), wiped
// with it.
struct PeerKeys {
    std::array<unsigned char, crypto_box_PUBLICKEYBYTES> box_pk;
    std::array<unsigned char, crypto_box_SECRETKEYBYTES> box_sk;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> sign_pk;
    // libsodium lays this out as the 32-byte seed followed by a copy of the public key;
    // parse_key_file relies on that order.
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sign_sk;
};
using GuardedKeys = tarvpki_tools::Guarded<PeerKeys>;

// Reports the failure itself, so a caller just returns exit_failed. It has to run before the first
// dereference of keys.
bool have_memory(const Args &args, const GuardedKeys &keys)
{
    if (keys)
        return true;
    fail(args, exit_failed, "cannot allocate guarded memory for the keys");
    return false;
}

// One line of the key file. bytes is a view into a PeerKeys, so decoding into it fills the key in
// place, and it must not outlive that object.
struct KeyLine {
    const char *name;
    std::span<unsigned char> bytes;
};

// The order here is the order keygen writes and the index used for seen_at: parse_key_file takes 0
// for box_pk and 2 for sign_pk, so a new or moved entry has to be matched there.
std::array<KeyLine, 4> key_lines(PeerKeys &keys)
{
    return {{{"box_pk", keys.box_pk}, {"box_sk", keys.box_sk}, {"sign_pk", keys.sign_pk}, {"sign_sk", keys.sign_sk}}};
}

// The longest key file read: four lines of names and Z85 values, with room.
constexpr std::size_t key_file_limit = 1024;

// Why text is not a key file of keygen, naming the line at fault, or empty
// when it is one: exactly the four lines "name: value\n", each name once, in
// any order, each value the Z85 of its key, and public keys that belong to
// their secret keys.
std::string parse_key_file(std::string_view text, PeerKeys &keys)
{
    std::array<std::size_t, 4> seen_at{};  // line numbers from 1; 0: not seen
    const auto lines = key_lines(keys);
    for (std::size_t number = 1; !text.empty(); ++number) {
        const std::string at = "line " + std::to_string(number) + ": ";
        const std::size_t end = text.find('\n');
        // A file cut off inside its last line is caught here, before that line's value is looked
        // at.
        if (end == std::string_view::npos)
            return at + "the last line does not end with a newline";
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const std::size_t colon = line.find(": ");
        std::size_t field = 0;
        // A line without ": " matches no name and runs the search to the end. With "box_sk: ..."
        // colon is 6 and the search stops at field 1. Past the next check colon is therefore a
        // real position, which makes colon + 2 below valid.
        while (field < lines.size() && (colon == std::string_view::npos || line.substr(0, colon) != lines[field].name))
            ++field;
        if (field == lines.size())
            return at + "not \"name: value\" for one of box_pk, box_sk, sign_pk, sign_sk";
        if (seen_at[field] != 0)
            return at + lines[field].name + " again (first on line " + std::to_string(seen_at[field]) + ")";
        seen_at[field] = number;
        // Decodes straight into keys, so after a refusal keys may be partly filled and must not be
        // used.
        if (!z85_strict(line.substr(colon + 2), lines[field].bytes))
            return at + "the value is not the Z85 of " + std::to_string(lines[field].bytes.size()) + " bytes";
    }
    // Unknown and repeated names were refused above, so what is left to check is a missing one;
    // the first in key_lines order is reported.
    for (std::size_t field = 0; field < lines.size(); ++field)
        if (seen_at[field] == 0)
            return std::string("no line for ") + lines[field].name;
    std::array<unsigned char, crypto_box_PUBLICKEYBYTES> derived{};
    // Computes the X25519 public key from box_sk, so that a pair mixed from two files is refused
    // here and not noticed later as messages that fail to open.
    crypto_scalarmult_base(derived.data(), keys.box_sk.data());
    if (sodium_memcmp(derived.data(), keys.box_pk.data(), derived.size()) != 0)
        return "line " + std::to_string(seen_at[0]) + ": box_pk is not the public key of box_sk";
    // The public half of sign_sk starts after the seed, at byte 32, and is compared with the 32
    // bytes of sign_pk.
    if (sodium_memcmp(keys.sign_sk.data() + crypto_sign_SEEDBYTES, keys.sign_pk.data(), keys.sign_pk.size()) != 0)
        return "line " + std::to_string(seen_at[2]) + ": sign_pk is not the public key in sign_sk";
    return {};
}

// Whether text is the line that keygen prints, BOX_PK SIGN_PK, where a
// key file was wanted.
bool public_key_line(std::string_view text)
{
    const std::string_view line = text_line({reinterpret_cast<const unsigned char *>(text.data()), text.size()});
    const std::size_t space = line.find(' ');
    // A newline still inside the line means several lines, as in a real key file, and rules it
    // out. The Z85 alphabet has no space, so the first space separates the two keys.
    return space != std::string_view::npos && line.find('\n') == std::string_view::npos &&
           parse_key(std::string(line.substr(0, space))) && parse_key(std::string(line.substr(space + 1)));
}

// Reads the key file that keygen wrote.
int load_keys(const Args &args, PeerKeys &keys)
{
    // Dereferenced unchecked: the caller must have passed --key through require first.
    const std::string &path = *args.value("--key");
    struct stat st {};
    // The mask picks the group and other bits: 0640 gives 040 and is refused, 0600 gives 0. When
    // stat fails this stays false and read_input is left to report the unreadable path. Pipes and
    // other non-regular files are not judged by mode.
    const bool others_may_use = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0;
    // A copy of the arguments with the key file as its one operand, so that read_input reads that
    // file and not the message operand of the command.
    const Args file_args{args.command, {path}, {}};
    int status = exit_ok;
    const auto content = read_input(file_args, {key_file_limit, 0}, status);
    if (!content)
        return status;
    const std::string_view text(reinterpret_cast<const char *>(content->data()), content->size());
    // What the file is comes first: the public line in place of the key
    // file is a slip, not a leak.
    if (public_key_line(text))
        return fail(args, exit_data,
                    path + " holds the two public keys that tarvpki peer keygen prints (BOX_PK SIGN_PK), not its key "
                           "file: give --key the FILE that keygen wrote");
    // As ssh does: secret keys that others may read or change are not used.
    if (others_may_use) {
        // At most four octal digits and the terminating null are written, as in "0640", so eight
        // bytes are enough.
        std::array<char, 8> mode{};
        std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return fail(args, exit_data,
                    path + " holds secret keys but others may read or write it (mode " + mode.data() +
                        "): run chmod 600 " + path + " (and make new keys if others read them)");
    }
    // An empty file is named as such; the parser would report it as a missing box_pk line.
    const std::string wrong = content->empty() ? "it is empty" : parse_key_file(text, keys);
    if (!wrong.empty())
        return fail(args, exit_data, path + " is not a key file of tarvpki peer keygen: " + wrong);
    return exit_ok;
}

// The device's key and the peer's keys, into guarded memory, for peer seal
// and open.
int load_pair(const Args &args, const char *device_option, const GuardedKeys &keys,
              std::array<unsigned char, TARVPKI_KEY_BYTES> &device_pk)
{
    // Comes first because *keys is dereferenced at the end. The device key is parsed before the
    // key file is read, so a mistyped option is refused without loading any secret key.
    if (!have_memory(args, keys))
        return exit_failed;
    const std::string &text = *args.value(device_option);
    const auto parsed = parse_key(text);
    if (!parsed)
        return fail(args, exit_data, key_refusal(device_option, text));
    device_pk = *parsed;
    return load_keys(args, *keys);
}

// Stops at the first missing option. The commands call it before anything dereferences
// args.value() for these names.
int require(const Args &args, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (!args.has(name))
            return fail(args, exit_usage, std::string(name) + " is required (see tarvpki " + args.command + " --help)");
    return exit_ok;
}

}  // namespace

// Everything that can be refused is checked before keys are made, and the public line is printed
// after the file is written: a script that sees the line can count on the secret keys having been
// stored.
int run_peer_keygen(const Args &args)
{
    const std::string &path = args.positional[0];
    if (path == "-")
        return fail(args, exit_usage,
                    "the key file holds secret keys: give it a name, never standard output (./- for a file named -)");
    if (const int status = check_output_file(args, path); status != exit_ok)
        return status;
    // A key file is never overwritten: it may be the only copy of a peer's
    // keys. Anything at the name counts, also what cannot be looked at.
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as taken. ENOENT is the
    // one error that lets keygen go on.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return fail(args, exit_failed,
                    path + " exists, and keygen never overwrites a key file (it may hold the only copy of a peer's "
                           "keys): give a new FILE, or remove " + path + " to make new keys");
    const GuardedKeys guarded;
    if (!have_memory(args, guarded))
        return exit_failed;
    PeerKeys &keys = *guarded;
    crypto_box_keypair(keys.box_pk.data(), keys.box_sk.data());
    crypto_sign_keypair(keys.sign_pk.data(), keys.sign_sk.data());
    // The text holds the secret keys in Z85, so it is built in guarded memory too, not in a
    // std::string.
    SecretBytes content;
    const auto text = [&](std::string_view part) {
        return content.append({reinterpret_cast<const unsigned char *>(part.data()), part.size()});
    };
    // Z85 turns 4 bytes into 5 characters: the 32-byte keys take 40 and sign_sk takes 80. With
    // names and newlines the file is 49 + 49 + 50 + 90 = 238 bytes, well within key_file_limit.
    for (const KeyLine &line : key_lines(keys))
        if (!text(line.name) || !text(": ") || !append_z85(content, line.bytes) || !text("\n"))
            return fail(args, exit_failed, "cannot allocate memory for the key file");
    if (const int status = write_output_file(args, path, content.span(), Existing::keep); status != exit_ok)
        return status;
    // An ordinary string will do here, since both keys passed to it are public.
    const auto shown = [&](std::span<const unsigned char> key) { return args.has("--hex") ? hex_text(key) : z85(key); };
    std::printf("%s %s\n", shown(keys.box_pk).c_str(), shown(keys.sign_pk).c_str());
    return exit_ok;
}

int run_peer_seal(const Args &args)
{
    if (const int status = require(args, {"--key", "--to"}); status != exit_ok)
        return status;
    const GuardedKeys guarded;
    std::array<unsigned char, TARVPKI_KEY_BYTES> device_pk{};
    if (const int status = load_pair(args, "--to", guarded, device_pk); status != exit_ok)
        return status;
    const PeerKeys &keys = *guarded;
    // Checked before the message is read, so that a refused output does not first consume standard
    // input.
    if (const int status = check_output(args, args.has("--z85") ? Output::text : Output::binary); status != exit_ok)
        return status;
    int status = exit_ok;
    auto message = read_input(args, {max_message, TARVPKI_E_MESSAGE_TOO_LONG}, status);
    if (!message)
        return status;
    Container container;
    // Each sealing draws a new random nonce; using one twice with the same two keys would break
    // the secrecy of both messages.
    randombytes_buf(container.nonce.data(), container.nonce.size());
    // The authenticator adds 16 bytes: a message of 5 bytes is sealed into 21.
    const std::size_t sealed_size = message->size() + crypto_box_MACBYTES;
    if (!container.data.reserve(sealed_size))
        return fail(args, exit_failed, "cannot allocate memory for the sealed message");
    if (crypto_box_easy(container.data.data(), message->data(), message->size(), container.nonce.data(),
                        device_pk.data(), keys.box_sk.data()) != 0)
        return fail_code(args, exit_failed, TARVPKI_E_ENCRYPT);
    // crypto_box_easy wrote past size(), which is still 0; without this step span() would be
    // empty. The plaintext is then dropped before the output is built.
    container.data.grow_into_spare(sealed_size);
    message.reset();
    const auto out = format_container(container.nonce, container.data.span(), args.has("--z85"));
    if (!out)
        return fail(args, exit_failed, "cannot allocate memory for the output");
    return write_output(args, out->span(), args.has("--z85") ? Output::text : Output::binary);
}

int run_peer_open(const Args &args)
{
    if (const int status = require(args, {"--key", "--from"}); status != exit_ok)
        return status;
    if (const int status = check_output(args, Output::message); status != exit_ok)
        return status;
    const GuardedKeys guarded;
    std::array<unsigned char, TARVPKI_KEY_BYTES> device_pk{};
    if (const int status = load_pair(args, "--from", guarded, device_pk); status != exit_ok)
        return status;
    const PeerKeys &keys = *guarded;
    Container container;
    if (const int status = read_container(args, container); status != exit_ok)
        return status;
    SecretBytes message;
    // Counts on container.data holding at least the 16-byte authenticator, as the subtraction is
    // unsigned. Exactly 16 bytes mean an empty message: reserve(0) allocates nothing and data()
    // still returns a valid pointer.
    if (!message.reserve(container.data.size() - crypto_box_MACBYTES))
        return fail(args, exit_failed, "cannot allocate memory for the message");
    // The authenticator is verified before anything is decrypted. On failure message keeps size 0
    // and nothing is written to the output.
    if (crypto_box_open_easy(message.data(), container.data.data(), container.data.size(),
                             container.nonce.data(), device_pk.data(), keys.box_sk.data()) != 0)
        return fail_code(args, exit_failed, TARVPKI_E_DECRYPT, open_hint(container));
    message.grow_into_spare(container.data.size() - crypto_box_MACBYTES);
    return write_output(args, message.span(), Output::message);
}

int run_z85_encode(const Args &args)
{
    if (const int status = check_output(args, Output::text); status != exit_ok)
        return status;
    int status = exit_ok;
    const auto input = read_input(args, {max_sealed, 0}, status);
    if (!input)
        return status;
    if (input->size() % 4 != 0)
        return fail(args, exit_data,
                    "Z85 encodes a multiple of 4 bytes; the input has " + std::to_string(input->size()));
    SecretBytes text;
    // Reserves the exact length, newline included, before appending: 32 bytes become 40 characters
    // and 1 more. Empty input passes the check above and needs room for the newline alone.
    if (!text.reserve(input->size() / 4 * 5 + 1) || !append_z85(text, input->span()) ||
        !text.append(std::array<unsigned char, 1>{'\n'}))
        return fail(args, exit_failed, "cannot allocate memory for the text");
    return write_output(args, text.span(), Output::text);
}

int run_z85_decode(const Args &args)
{
    if (const int status = check_output(args, Output::binary); status != exit_ok)
        return status;
    int status = exit_ok;
    const auto input = read_input(args, {max_sealed / 4 * 5 + 2, 0}, status);
    if (!input)
        return status;
    // A view into input, which has to stay alive until the decoding below is done.
    const std::string_view text = text_line(input->span());
    if (text.size() % 5 != 0)
        return fail(args, exit_data,
                    "Z85 text is a multiple of 5 characters; the input has " + std::to_string(text.size()));
    SecretBytes decoded;
    if (!decoded.reserve(text.size() / 5 * 4))
        return fail(args, exit_failed, "cannot allocate memory for the bytes");
    // 40 characters decode into exactly 32 bytes of spare room. decoded keeps size 0 until the
    // whole text is accepted, so a refused input yields no partial output.
    if (!z85_strict(text, decoded.spare().first(text.size() / 5 * 4)))
        return fail(args, exit_data, "the input is not Z85 text: a character outside the alphabet, or a group "
                                     "above 2^32 - 1");
    decoded.grow_into_spare(text.size() / 5 * 4);
    return write_output(args, decoded.span(), Output::binary);
}

}  // namespace tarvpki_cli
