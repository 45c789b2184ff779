// SPDX-License-Identifier: ISC
// The subcommands that use the device's Vault through a context: activate,
// deactivate, seal and open. Each validates everything it was given before
// the Vault is looked at, and opens it only through open_vault.
#include "advice.h"
#include "commands.h"
#include "status.h"
#include "vault_access.h"

#include "errors.h"

#include <tarvpki.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <sodium.h>

namespace tarvpki_cli {
namespace {

using tarvpki_tools::VaultState;

struct RecordDeleter {
    void operator()(tarvpki_encrypted *rec) const { tarvpki_destroy_encrypted(rec); }
    void operator()(tarvpki_decrypted *rec) const { tarvpki_destroy_decrypted(rec); }
};

// The longest --peer-keys input: two keys in hex, a space and a newline, with room.
constexpr std::size_t peer_keys_limit = 256;

// The device's context for sealing and opening: the Vault exists, opens and
// is activated. Without a Vault nothing is created: a new one could not be
// activated.
int open_activated(const Args &args, Context &context)
{
    const VaultState state = tarvpki_tools::vault_state();
    if (state == VaultState::absent)
        return fail(args, exit_vault, "the device is not activated: it has no Vault yet (see tarvpki activate)");
    if (const int status = open_vault(args, state, context); status != exit_ok)
        return status;
    if (tarvpki_activated(context.get()) != 1)
        return fail(args, exit_vault, "the device is not activated (see tarvpki activate)");
    return exit_ok;
}

// The two public keys of --peer-keys FILE (- for standard input): the line
// that tarvpki peer keygen prints, PEER_BOX_PK PEER_SIGN_PK.
int read_peer_keys(const Args &args, std::array<std::string, 2> &keys)
{
    const std::string &path = *args.value("--peer-keys");
    int status = exit_ok;
    const auto content = read_input(Args{args.command, {path}, {}}, {peer_keys_limit, 0}, status);
    if (!content)
        return status;
    const std::string name = path == "-" ? "standard input" : path;
    if (content->empty())
        return fail(args, exit_data,
                    name + " is empty: it should hold the line that tarvpki peer keygen prints (did that fail?)");
    const std::string_view line = text_line(content->span());
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos)
        return fail(args, exit_data,
                    name + " is not the line that tarvpki peer keygen prints: PEER_BOX_PK PEER_SIGN_PK, one space "
                           "between them");
    keys = {std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
    return exit_ok;
}

// Whether crypto_box refuses to seal to a public key: a point of low order
// (the all-zero key among them) gives the all-zero shared point, which
// libsodium refuses, whatever the secret key; a clamped scalar is a multiple
// of the cofactor, so a random one finds exactly those points.
bool low_order(std::span<const unsigned char, key_size> key)
{
    std::array<unsigned char, crypto_scalarmult_SCALARBYTES> scalar{};
    std::array<unsigned char, crypto_scalarmult_BYTES> shared{};
    randombytes_buf(scalar.data(), scalar.size());
    const bool refused = crypto_scalarmult(shared.data(), scalar.data(), key.data()) != 0;
    sodium_memzero(scalar.data(), scalar.size());
    sodium_memzero(shared.data(), shared.size());
    return refused;
}

}  // namespace

int flush(const Args &args, Context &context)
{
    if (tarvpki_flush(context.get()) != 1)
        return fail_code(args, exit_failed, context->error, "the Vault was not written" + failure_hint(context->error));
    return exit_ok;
}

int load_failure(const Args &args, int code)
{
    // Off an appliance the SDK has no serial number and the kernel no
    // interface files: the likely reason the key cannot be derived.
    if (code == VAULT_E_KEY || code == VAULT_E_NONCE)
        return fail_code(args, exit_failed, code,
                         "the device's identifiers cannot be read (not an appliance? on a workstation run it in "
                         "the simulated device, tarvpki-device)");
    return fail_code(args, exit_failed, code, "the Vault was not loaded and is left as it is" + failure_hint(code));
}


int open_vault(const Args &args, VaultState state, Context &context)
{
    if (state != VaultState::absent && state != VaultState::current)
        return refuse_vault(args, state);
    context.reset(tarvpki_init());
    if (context.get() == nullptr)
        return fail(args, exit_failed, "libsodium cannot be initialised or memory cannot be allocated");
    if (context->error != TARVPKI_OK)
        return load_failure(args, context->error);
    if (state == VaultState::absent)
        std::printf("created a new Vault at %s\n", tarvpki_tools::vault_file);
    return exit_ok;
}

int run_activate(const Args &args)
{
    const bool from_file = args.has("--peer-keys");
    if (args.positional.size() != (from_file ? 1u : 3u))
        return fail(args, exit_usage,
                    std::string(from_file ? "with --peer-keys only the UUID is given" : "wrong number of arguments") +
                        " (see tarvpki activate --help)");
    const std::string &uuid = args.positional[0];
    uuid_t parsed;
    if (uuid_parse(uuid.c_str(), parsed) != 0)
        return fail_code(args, exit_data, TARVPKI_E_BAD_UUID, "'" + uuid + "'");
    if (uuid_is_null(parsed))
        return fail(args, exit_data, "the nil UUID enrolls nothing: give the enrollment's UUID");
    std::array<std::string, 2> keys;
    if (from_file) {
        if (const int status = read_peer_keys(args, keys); status != exit_ok)
            return status;
    } else {
        keys = {args.positional[1], args.positional[2]};
    }
    const auto box_pk = parse_key(keys[0]);
    const auto sign_pk = parse_key(keys[1]);
    if (!box_pk || !sign_pk)
        return fail(args, exit_data,
                    std::string(box_pk ? "PEER_SIGN_PK" : "PEER_BOX_PK") +
                        " is neither 40 characters of Z85 nor 64 of hex");
    if (sodium_init() < 0)
        return fail(args, exit_failed, "libsodium cannot be initialised");
    if (low_order(*box_pk))
        return fail(args, exit_data,
                    "PEER_BOX_PK is a point of low order (all zero, say): crypto_box cannot seal to it, so every "
                    "seal would fail with TARVPKI_E_ENCRYPT (21)");

    Context context;
    if (const int status = open_vault(args, tarvpki_tools::vault_state(), context); status != exit_ok)
        return status;
    if (tarvpki_activate(context.get(), uuid.c_str(), box_pk->data(), sign_pk->data()) != 1) {
        if (context->error == TARVPKI_E_ALREADY_ACTIVATED)
            return fail_code(args, exit_vault, context->error, "run tarvpki deactivate first");
        return fail_code(args, exit_failed, context->error);
    }
    if (const int status = flush(args, context); status != exit_ok)
        return status;
    print_folder(args);
    return exit_ok;
}

int run_deactivate(const Args &args)
{
    const VaultState state = tarvpki_tools::vault_state();
    if (state == VaultState::absent) {
        std::puts("the device has no Vault yet: it is not activated");
        return exit_ok;
    }
    Context context;
    if (const int status = open_vault(args, state, context); status != exit_ok)
        return status;
    tarvpki_deactivate(context.get());
    if (const int status = flush(args, context); status != exit_ok)
        return status;
    print_folder(args);
    return exit_ok;
}

int run_seal(const Args &args)
{
    if (!args.has("--z85") && !binary_output_allowed(args))
        return exit_usage;
    int status = exit_ok;
    auto message = read_input(args, {max_message, TARVPKI_E_MESSAGE_TOO_LONG}, status);
    if (!message)
        return status;
    Context context;
    if (const int status = open_activated(args, context); status != exit_ok)
        return status;
    const std::unique_ptr<tarvpki_encrypted, RecordDeleter> sealed(
        tarvpki_encrypt(context.get(), message->data(), message->size()));
    if (!sealed) {
        // A Vault enrolled before activate refused such keys.
        const bool unsealable = context->error == TARVPKI_E_ENCRYPT &&
                                low_order(std::span<const unsigned char, key_size>(context->peer_box_pk, key_size));
        return fail_code(args, exit_failed, context->error,
                         unsealable ? "the enrolled peer box key is of low order: deactivate, then activate with "
                                      "the peer's real key"
                                    : "");
    }
    // The message goes before the output is made: the sealed record and the
    // output are all the memory the command holds from here.
    message.reset();
    const auto out = format_container(sealed->nonce, {sealed->data, static_cast<std::size_t>(sealed->len)},
                                      args.has("--z85"));
    if (!out)
        return fail(args, exit_failed, "cannot allocate memory for the output");
    return write_output(args, out->span()) ? exit_ok : exit_failed;
}

int run_open(const Args &args)
{
    if (!binary_output_allowed(args))
        return exit_usage;
    Container container;
    if (const int status = read_container(args, container); status != exit_ok)
        return status;
    Context context;
    if (const int status = open_activated(args, context); status != exit_ok)
        return status;
    const std::unique_ptr<tarvpki_decrypted, RecordDeleter> opened(
        tarvpki_decrypt(context.get(), container.data.data(), container.data.size(), container.nonce.data()));
    if (!opened)
        return fail_code(args, exit_failed, context->error, open_hint(container));
    return write_output(args, std::span<const unsigned char>(opened->data, opened->len)) ? exit_ok : exit_failed;
}

}  // namespace tarvpki_cli
