// SPDX-License-Identifier: ISC
// The subcommands that use the device's Vault through a context: activate,
// deactivate, seal and open. Each validates everything it was given before
// the Vault is looked at, and opens it only through open_vault.
#include "advice.h"
#include "commands.h"
#include "status.h"
#include "vault_access.h"

#include "device_keys.h"
#include "errors.h"
#include "folder_look.h"

#include "vault/folder.h"

#include <tarvpki.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <uuid/uuid.h>

#include <sodium.h>

namespace tarvpki_cli {
namespace {

using tarvpki_tools::FolderLook;
using tarvpki_tools::Judged;

struct RecordDeleter {
    void operator()(tarvpki_encrypted *rec) const { tarvpki_destroy_encrypted(rec); }
    void operator()(tarvpki_decrypted *rec) const { tarvpki_destroy_decrypted(rec); }
};

// The longest --peer-keys input: two keys in hex, a space and a newline, with room.
constexpr std::size_t peer_keys_limit = 256;


// The cause of a failed load or store in words: the errno it left.
std::string cause_words(int error)
{
    if (error == EWOULDBLOCK || error == EPERM)
        return tarvpki_tools::lock_failure(error);
    if (error == EACCES)
        return "permission denied (the Vault is root's: run tarvpki as root)";
    return error != 0 ? std::strerror(error) : "no cause given";
}

// What the look allows: exit_ok to go on to tarvpki_init, or the failure.
// A lock another process holds, or one that cannot be opened, stops the
// command here: its load would wait for it or fail the same way. The rest
// is the refusal status gives (no folder, an unfit lock, a Vault that does
// not open under the current key).
int check_look(const Args &args, const FolderLook &look)
{
    const bool unfit_lock = look.lock_error == EPERM || look.lock_error == ELOOP;
    if (look.folder_error == 0 && look.lock_error != 0 && look.lock_error != ENOENT && !unfit_lock)
        return fail(args, look.lock_error == EACCES ? exit_denied : exit_failed,
                    tarvpki_tools::lock_failure(look.lock_error));
    const Refusal refused = refusal(look, "see tarvpki status");
    return refused.status == exit_ok ? exit_ok : fail(args, refused.status, refused.line);
}

// Whether the context holds the identity the look found: the same box key
// pair as the trusted Vault, or, where there was none, a fresh record made
// while nothing came to Sone.9 and Sone.8 stayed as it was (a load that set
// a file aside there made its fresh record in place of a Vault).
bool holds_looked_identity(const FolderLook &look, const tarvpki_ctx *ctx)
{
    if (!look.vault.missing())
        return std::equal(look.vault.record.box_pk.begin(), look.vault.record.box_pk.end(), ctx->box_pk);
    const tarvpki::VaultFolder now;
    return now && now.look(tarvpki::vault_name).kind == tarvpki::Node::missing &&
           now.look(tarvpki::set_aside_name).same_file(look.set_aside.node);
}

// Whether the Vault file holds what the context holds: its identity and
// its enrollment.
bool holds_context(const Judged &vault, const tarvpki_ctx *ctx)
{
    const tarvpki_tools::PublicRecord &r = vault.record;
    const auto same = [](const auto &field, const unsigned char *bytes) {
        return std::equal(field.begin(), field.end(), bytes);
    };
    return vault.current() && same(r.box_pk, ctx->box_pk) && same(r.sign_pk, ctx->sign_pk) &&
           same(r.uuid, ctx->uuid) && same(r.peer_box_pk, ctx->peer_box_pk) && same(r.peer_sign_pk, ctx->peer_sign_pk);
}

// After 66: whether Sone.9 holds what the context wrote, looked at again
// with the library's trust test.
bool written_despite_sync(const tarvpki_ctx *ctx)
{
    tarvpki_tools::DeviceKeys keys;
    const tarvpki::VaultFolder folder;
    return keys && folder && holds_context(tarvpki_tools::judge(folder, tarvpki::vault_name, keys.keys()), ctx);
}

// The device's context for sealing and opening: the Vault exists, opens and
// is activated. Without a Vault nothing is created: a new one could not be
// activated.
int open_activated(const Args &args, Context &context)
{
    if (const int status = open_vault(args, Absent::leave, context); status != exit_ok)
        return status;
    if (context.get() == nullptr)
        return fail(args, exit_vault, "the device is not activated: it has no Vault yet (see tarvpki activate)");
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
bool low_order(std::span<const unsigned char, TARVPKI_KEY_BYTES> key)
{
    std::array<unsigned char, crypto_scalarmult_SCALARBYTES> scalar{};
    std::array<unsigned char, crypto_scalarmult_BYTES> shared{};
    randombytes_buf(scalar.data(), scalar.size());
    const bool refused = crypto_scalarmult(shared.data(), scalar.data(), key.data()) != 0;
    sodium_memzero(scalar.data(), scalar.size());
    sodium_memzero(shared.data(), shared.size());
    return refused;
}

// Whether the context is activated with exactly this enrollment.
bool enrolled_so(const tarvpki_ctx *ctx, const uuid_t uuid, std::span<const unsigned char, TARVPKI_KEY_BYTES> box_pk,
                 std::span<const unsigned char, TARVPKI_KEY_BYTES> sign_pk)
{
    return std::equal(uuid, uuid + TARVPKI_UUID_BYTES, ctx->uuid) &&
           std::equal(box_pk.begin(), box_pk.end(), ctx->peer_box_pk) &&
           std::equal(sign_pk.begin(), sign_pk.end(), ctx->peer_sign_pk);
}

}  // namespace

void Context::abandon()
{
    if (ctx_ != nullptr && ctx_->box_sk != nullptr) {
        sodium_memzero(ctx_->box_sk, TARVPKI_KEY_BYTES);
        sodium_memzero(ctx_->sign_sk, TARVPKI_SIGN_SK_BYTES);
        sodium_memzero(ctx_->device_secret, TARVPKI_DEVICE_SECRET_BYTES);
    }
    ctx_ = nullptr;
}

int load_failure(const Args &args, int code, int error)
{
    if (code == VAULT_E_OPEN && error == EACCES)
        return fail_code(args, exit_denied, code, "permission denied: the Vault is root's (run tarvpki as root; "
                                                  "nothing was changed)");
    if (code == VAULT_E_KEY)
        return fail_code(args, exit_failed, code,
                         "an identifier of the device could not be read at the load, though it could a moment "
                         "before: nothing was changed; try again");
    return fail_code(args, exit_failed, code, "the Vault was not loaded and is left as it is: " + cause_words(error));
}

int open_vault(const Args &args, Absent absent, Context &context)
{
    tarvpki_tools::DeviceKeys keys;
    if (!keys)
        return fail(args, exit_failed, tarvpki_tools::keys_failure(keys));
    tarvpki::VaultFolder folder;
    const FolderLook look = tarvpki_tools::look_at_folder(folder, keys.keys());
    // tarvpki_init takes the lock itself: held here, it would wait in vain.
    folder.unlock();
    if (const int status = check_look(args, look); status != exit_ok)
        return status;
    const bool fresh = look.vault.missing();
    if (fresh && absent == Absent::leave)
        return exit_ok;
    context.reset(tarvpki_init());
    const int error = errno;
    if (context.get() == nullptr)
        return fail(args, exit_failed, "libsodium cannot be initialised or memory cannot be allocated");
    if (context->error != TARVPKI_OK)
        return load_failure(args, context->error, error);
    if (!holds_looked_identity(look, context.get())) {
        context.abandon();
        return fail(args, exit_failed,
                    "the Vault changed meanwhile: another process replaced or moved " + tarvpki_tools::path_in_folder(tarvpki::vault_name) +
                        " between this command's look and its load, so nothing was used and nothing was written; "
                        "see tarvpki status, then run the command again");
    }
    context.fresh = fresh;
    return exit_ok;
}

int flush(const Args &args, Context &context)
{
    if (tarvpki_flush(context.get()) == 1) {
        if (context.fresh)
            std::printf("created a new Vault at %s\n", tarvpki_tools::path_in_folder(tarvpki::vault_name).c_str());
        return exit_ok;
    }
    const int error = errno;
    const int code = context->error;
    int status = exit_failed;
    std::string detail;
    if (code == VAULT_E_FSYNC && written_despite_sync(context.get()))
        detail = tarvpki_tools::path_in_folder(tarvpki::vault_name) + " holds what this command wrote, but the Vault's folder could not be synced (" +
                 std::strerror(error) + "), so a power cut may still undo it: run the same command again to sync it";
    else if (code == VAULT_E_CONFLICT)
        detail = "another process changed the Vault since this command opened it, and nothing was written: run "
                 "the command again";
    else {
        detail = "the Vault was not written: " + cause_words(error);
        if (error == EACCES)
            status = exit_denied;
    }
    // Its change stays pending: released, the context would try again.
    context.abandon();
    return fail_code(args, status, code, detail);
}

int sync_vault_folder(const Args &args)
{
    const tarvpki::VaultFolder folder;
    const int error = folder ? folder.sync() : folder.error();
    if (error == 0)
        return exit_ok;
    return fail_code(args, exit_failed, VAULT_E_FSYNC,
                     "the Vault's folder " + std::string(tarvpki::vault_folder) + " could not be synced (" +
                         std::strerror(error) + "), so a power cut may still undo the last write");
}

int run_activate(const Args &args)
{
    const bool from_file = args.has("--peer-keys");
    if (args.positional.size() != (from_file ? 1u : 3u))
        return fail(args, exit_usage,
                    from_file ? std::string("with --peer-keys only the UUID is given (see tarvpki activate --help)")
                              : "wrong number of arguments: UUID PEER_BOX_PK PEER_SIGN_PK, and " +
                                    std::to_string(args.positional.size()) + " given; " + quote_keys_hint);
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
        return fail(args, exit_data, box_pk ? key_refusal("PEER_SIGN_PK", keys[1]) : key_refusal("PEER_BOX_PK", keys[0]));
    if (sodium_init() < 0)
        return fail(args, exit_failed, "libsodium cannot be initialised");
    if (low_order(*box_pk))
        return fail(args, exit_data,
                    "PEER_BOX_PK is a point of low order (all zero, say): crypto_box cannot seal to it, so every "
                    "seal would fail with TARVPKI_E_ENCRYPT (21)");

    Context context;
    if (const int status = open_vault(args, Absent::create, context); status != exit_ok)
        return status;
    // The same enrollment again (a retry after a folder sync that failed,
    // say) changes nothing: what was written is made durable.
    if (tarvpki_activated(context.get()) == 1 && enrolled_so(context.get(), parsed, *box_pk, *sign_pk)) {
        if (const int status = sync_vault_folder(args); status != exit_ok)
            return status;
        std::puts("the device is activated with this enrollment already: nothing to change");
        print_folder(args);
        return exit_ok;
    }
    if (tarvpki_activate(context.get(), uuid.c_str(), box_pk->data(), sign_pk->data()) != 1) {
        if (context->error == TARVPKI_E_ALREADY_ACTIVATED)
            return fail_code(args, exit_vault, context->error,
                             "with another enrollment; run tarvpki deactivate first");
        return fail_code(args, exit_failed, context->error);
    }
    if (const int status = flush(args, context); status != exit_ok)
        return status;
    print_folder(args);
    return exit_ok;
}

int run_deactivate(const Args &args)
{
    Context context;
    if (const int status = open_vault(args, Absent::leave, context); status != exit_ok)
        return status;
    if (context.get() == nullptr) {
        std::puts("the device has no Vault yet: it is not activated");
        return exit_ok;
    }
    // Not activated: nothing to write; an earlier write is made durable.
    const bool activated = tarvpki_activated(context.get()) == 1;
    tarvpki_deactivate(context.get());
    if (const int status = activated ? flush(args, context) : sync_vault_folder(args); status != exit_ok)
        return status;
    print_folder(args);
    return exit_ok;
}

int run_seal(const Args &args)
{
    const Output output = args.has("--z85") ? Output::text : Output::binary;
    if (const int status = check_output(args, output); status != exit_ok)
        return status;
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
        const bool unsealable =
            context->error == TARVPKI_E_ENCRYPT &&
            low_order(std::span<const unsigned char, TARVPKI_KEY_BYTES>(context->peer_box_pk, TARVPKI_KEY_BYTES));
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
    return write_output(args, out->span(), output);
}

int run_open(const Args &args)
{
    if (const int status = check_output(args, Output::message); status != exit_ok)
        return status;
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
    return write_output(args, std::span<const unsigned char>(opened->data, opened->len), Output::message);
}

}  // namespace tarvpki_cli
