// The peer's side of an enrollment, for scripts and tests, and the Z85
// codec on standard input. None of these touches the Vault: the peer's key
// pairs live in a key file of its own, and sealing uses libsodium directly.
#include "commands.h"

#include <tarvpki.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace tarvpki_cli {
namespace {

// The peer's key pairs, wiped when they go out of scope.
struct PeerKeys {
    std::array<unsigned char, crypto_box_PUBLICKEYBYTES> box_pk{};
    std::array<unsigned char, crypto_box_SECRETKEYBYTES> box_sk{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> sign_pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sign_sk{};

    PeerKeys() = default;
    PeerKeys(const PeerKeys &) = delete;
    PeerKeys &operator=(const PeerKeys &) = delete;
    ~PeerKeys() { sodium_memzero(this, sizeof *this); }
};

struct KeyLine {
    const char *name;
    std::span<unsigned char> bytes;
};

std::array<KeyLine, 4> key_lines(PeerKeys &keys)
{
    return {{{"box_pk", keys.box_pk}, {"box_sk", keys.box_sk}, {"sign_pk", keys.sign_pk}, {"sign_sk", keys.sign_sk}}};
}

// Text wiped when it goes out of scope (the key file's content).
struct SecretText {
    std::string text;
    SecretText() = default;
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;
    ~SecretText() { sodium_memzero(text.data(), text.size()); }
};

bool init_sodium(const Args &args)
{
    if (sodium_init() >= 0)
        return true;
    fail(args, exit_failed, "libsodium cannot be initialised");
    return false;
}

// Reads the key file that keygen wrote; every line "name: value" with a
// value of the right size in Z85.
int load_keys(const Args &args, PeerKeys &keys)
{
    const std::string &path = *args.value("--key");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(args, exit_failed, "cannot open the key file " + path + ": " + std::strerror(errno));
    SecretText content;
    std::array<char, 512> chunk{};
    ssize_t n = 0;
    while ((n = ::read(fd, chunk.data(), chunk.size())) > 0 && content.text.size() < 4096)
        content.text.append(chunk.data(), static_cast<std::size_t>(n));
    sodium_memzero(chunk.data(), chunk.size());
    ::close(fd);
    std::size_t found = 0;
    std::string_view rest = content.text;
    while (!rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const std::size_t colon = line.find(": ");
        for (const KeyLine &key : key_lines(keys)) {
            if (colon == std::string_view::npos || line.substr(0, colon) != key.name)
                continue;
            const auto bytes = z85_strict(std::string(line.substr(colon + 2)));
            if (!bytes || bytes->size() != key.bytes.size())
                break;
            std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
            ++found;
        }
    }
    if (found != key_lines(keys).size())
        return fail(args, exit_data, path + " is not a key file of tarvpki peer keygen");
    return exit_ok;
}

// The device's key and the peer's keys, for peer seal and open.
int load_pair(const Args &args, const char *device_option, PeerKeys &keys,
              std::array<unsigned char, key_size> &device_pk)
{
    const auto parsed = parse_key(*args.value(device_option));
    if (!parsed)
        return fail(args, exit_data, std::string(device_option) + " is neither 40 characters of Z85 nor 64 of hex");
    device_pk = *parsed;
    if (!init_sodium(args))
        return exit_failed;
    return load_keys(args, keys);
}

int require(const Args &args, std::initializer_list<const char *> names)
{
    for (const char *name : names)
        if (!args.has(name))
            return fail(args, exit_usage, std::string(name) + " is required (see tarvpki " + args.command + " --help)");
    return exit_ok;
}

}  // namespace

int run_peer_keygen(const Args &args)
{
    if (!init_sodium(args))
        return exit_failed;
    PeerKeys keys;
    crypto_box_keypair(keys.box_pk.data(), keys.box_sk.data());
    crypto_sign_keypair(keys.sign_pk.data(), keys.sign_sk.data());
    SecretText content;
    for (const KeyLine &line : key_lines(keys))
        content.text += std::string(line.name) + ": " + z85(line.bytes) + "\n";

    const std::string &path = args.positional[0];
    // A key file is never overwritten: it may be the only copy of a peer's keys.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(args, exit_failed, "cannot create the key file " + path + ": " + std::strerror(errno));
    const bool written = ::write(fd, content.text.data(), content.text.size()) ==
                         static_cast<ssize_t>(content.text.size());
    if (::close(fd) != 0 || !written) {
        ::unlink(path.c_str());
        return fail(args, exit_failed, "cannot write the key file " + path);
    }
    std::printf("%s %s\n", z85(keys.box_pk).c_str(), z85(keys.sign_pk).c_str());
    return exit_ok;
}

int run_peer_seal(const Args &args)
{
    if (const int status = require(args, {"--key", "--to"}); status != exit_ok)
        return status;
    PeerKeys keys;
    std::array<unsigned char, key_size> device_pk{};
    if (const int status = load_pair(args, "--to", keys, device_pk); status != exit_ok)
        return status;
    const auto message = read_input(args);
    if (!message)
        return exit_failed;
    Container container;
    randombytes_buf(container.nonce.data(), container.nonce.size());
    container.data.resize(message->size() + crypto_box_MACBYTES);
    if (crypto_box_easy(container.data.data(), message->data(), message->size(), container.nonce.data(),
                        device_pk.data(), keys.box_sk.data()) != 0)
        return fail_code(args, exit_failed, TARVPKI_E_ENCRYPT);
    return write_output(args, format_container(container, args.has("--z85"))) ? exit_ok : exit_failed;
}

int run_peer_open(const Args &args)
{
    if (const int status = require(args, {"--key", "--from"}); status != exit_ok)
        return status;
    PeerKeys keys;
    std::array<unsigned char, key_size> device_pk{};
    if (const int status = load_pair(args, "--from", keys, device_pk); status != exit_ok)
        return status;
    Container container;
    if (const int status = read_container(args, container); status != exit_ok)
        return status;
    Bytes message(container.data.size() - crypto_box_MACBYTES);
    if (crypto_box_open_easy(message.data(), container.data.data(), container.data.size(),
                             container.nonce.data(), device_pk.data(), keys.box_sk.data()) != 0)
        return fail_code(args, exit_failed, TARVPKI_E_DECRYPT);
    const bool written = write_output(args, message);
    sodium_memzero(message.data(), message.size());
    return written ? exit_ok : exit_failed;
}

int run_z85_encode(const Args &args)
{
    const auto input = read_input(args);
    if (!input)
        return exit_failed;
    const std::string text = without_newline(*input);
    if (text.size() % 4 != 0)
        return fail(args, exit_data,
                    "Z85 encodes a multiple of 4 bytes; the input has " + std::to_string(text.size()));
    const std::string encoded =
        z85(std::span<const unsigned char>(reinterpret_cast<const unsigned char *>(text.data()), text.size())) + "\n";
    const Bytes out(encoded.begin(), encoded.end());
    return write_output(args, out) ? exit_ok : exit_failed;
}

int run_z85_decode(const Args &args)
{
    const auto input = read_input(args);
    if (!input)
        return exit_failed;
    const std::string text = without_newline(*input);
    if (text.size() % 5 != 0)
        return fail(args, exit_data,
                    "Z85 text is a multiple of 5 characters; the input has " + std::to_string(text.size()));
    const std::unique_ptr<unsigned char, FreeDeleter> decoded(Z85_decode(text.c_str()));
    if (!decoded || text.find('\0') != std::string::npos)
        return fail(args, exit_data, "the input holds characters that are not Z85 (codes outside 32 to 127)");
    return write_output(args, std::span<const unsigned char>(decoded.get(), text.size() / 5 * 4)) ? exit_ok
                                                                                                   : exit_failed;
}

}  // namespace tarvpki_cli
