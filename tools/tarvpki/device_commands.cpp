// SPDX-License-Identifier: ISC
// The subcommands on the device's Vault: status, activate, deactivate, seal,
// open, migrate and reset. Each validates everything it was given before the
// Vault is looked at, and opens it only through open_vault.
#include "commands.h"
#include "vault_access.h"

#include "errors.h"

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

const char *state_name(VaultState state)
{
    switch (state) {
    case VaultState::absent:
        return "absent";
    case VaultState::current:
        return "current";
    case VaultState::legacy:
        return "legacy";
    case VaultState::inaccessible:
        return "inaccessible";
    case VaultState::not_regular:  // with error 57, which says why
    case VaultState::unreadable:
        break;
    }
    return "unreadable";
}

// The longest --peer-keys input: two keys in hex, a space and a newline, with room.
constexpr std::size_t peer_keys_limit = 256;

// Why a 512-byte Vault may open under neither derivation, for the one line.
constexpr const char *neither_causes =
    "sealed on other hardware, damaged, its key pairs do not match, or the device's identifiers cannot be read";

// The command that helps with a Vault that opens under neither derivation,
// and what it costs.
std::string neither_advice(bool set_aside)
{
    if (set_aside)
        return "tarvpki recover --force brings back the Vault set aside at Sone.8 (this one is kept as "
               "Sone.9.replaced)";
    return std::string("nothing was set aside to recover; ") + reset_advice;
}

std::string state_words(VaultState state, bool set_aside)
{
    const std::string path = tarvpki_tools::vault_file;
    switch (state) {
    case VaultState::absent:
        return "none yet at " + path + " (tarvpki activate creates it)";
    case VaultState::current:
        return path + ", opens under the current key derivation";
    case VaultState::legacy:
        return path + ", opens under the legacy key derivation: run tarvpki migrate";
    case VaultState::inaccessible:
        return path + ", cannot be read: permission denied (tarvpki needs root)";
    case VaultState::not_regular:
        return tarvpki_tools::not_regular_words() + ", never opened (see tarvpki recover)";
    case VaultState::unreadable:
        break;
    }
    return path + ", opens under neither key derivation of this device: " + neither_advice(set_aside);
}

// The library's code for a Vault file that opens under neither derivation,
// as far as the file tells without a load (which would set it aside): 58 not
// 512 bytes, 63 not to be opened, else 60. Only tarvpki_init tells a record
// that authenticates but whose key pair does not match (61), and
// identifiers that cannot be read (54), from 60. Anything but a regular
// file is VaultState::not_regular, looked at and never opened.
int unreadable_code()
{
    struct stat st {};
    if (::lstat(tarvpki_tools::vault_file, &st) != 0)
        return VAULT_E_STAT;
    if (!S_ISREG(st.st_mode))
        return VAULT_E_NOT_REGULAR;
    if (st.st_size != 512)
        return VAULT_E_SIZE;
    // Opened so that a FIFO or a terminal swapped in cannot block or be
    // taken, and never through a link.
    const int fd = ::open(tarvpki_tools::vault_file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return VAULT_E_OPEN;
    ::close(fd);
    return VAULT_E_DECRYPT;
}

// Why a Vault of this state is not used as it is: a library code, or 0.
int state_code(VaultState state)
{
    switch (state) {
    case VaultState::inaccessible:
        return VAULT_E_OPEN;
    case VaultState::not_regular:
        return VAULT_E_NOT_REGULAR;
    case VaultState::unreadable:
        return unreadable_code();
    case VaultState::absent:
    case VaultState::current:
    case VaultState::legacy:
        break;
    }
    return 0;
}

// What status shows; the key fields only for a Vault that was opened.
struct Report {
    VaultState state = VaultState::absent;
    bool set_aside = false;
    int load_error = 0;  // a code of a Vault that did not load, or 57 for one never opened
    int reason = 0;      // why the Vault is not used as it is (state_code, or load_error)
    const tarvpki_ctx *ctx = nullptr;
    bool hex = false;
};

std::string uuid_text(const unsigned char uuid[16])
{
    char text[37];
    uuid_unparse_lower(uuid, text);
    return text;
}

std::string key_text(const Report &report, const unsigned char *key)
{
    const std::span<const unsigned char> bytes(key, key_size);
    return report.hex ? hex(bytes) : z85(bytes);
}

struct Field {
    const char *name;
    const unsigned char *key;
};

// The public keys status shows: the device's always, the peer's once activated.
std::vector<Field> public_keys(const tarvpki_ctx *ctx, bool activated)
{
    std::vector<Field> keys = {{"box_pk", ctx->box_pk}, {"sign_pk", ctx->sign_pk}};
    if (activated)
        keys.insert(keys.end(), {{"peer_box_pk", ctx->peer_box_pk}, {"peer_sign_pk", ctx->peer_sign_pk}});
    return keys;
}

// A code of tarvpki_init for a Vault it does not trust: it sets such a file
// aside, unless something is at Sone.8 already.
bool untrusted_code(int code) { return code >= VAULT_E_NOT_REGULAR && code <= VAULT_E_BOX_PAIR; }

// Both files wait: Sone.9 is one that tarvpki_init does not trust and Sone.8
// is taken, so every load fails (57 to 61) and sets nothing aside.
bool both_wait(const Report &r)
{
    return r.set_aside && (r.state == VaultState::unreadable || r.state == VaultState::not_regular ||
                           untrusted_code(r.load_error));
}

void print_text(const Report &r)
{
    std::printf("vault:        %s\n", state_words(r.state, r.set_aside).c_str());
    std::printf("set aside:    %s\n", r.set_aside ? "a Vault waits at /.system_info/Sone.8 (see tarvpki recover)" : "none");
    if (both_wait(r))
        std::puts("both wait:    Sone.9 is not trusted and Sone.8 is taken, so every program's tarvpki_init fails "
                  "(57 to 61) and sets nothing aside: run tarvpki recover");
    if (r.load_error != 0)
        std::printf("%s  %s\n", r.state == VaultState::not_regular ? "why:        " : "load failed:",
                    tarvpki_tools::describe_error(r.load_error).c_str());
    else if (r.reason != 0)
        std::printf("reason:       %s\n", tarvpki_tools::describe_error(r.reason).c_str());
    if (r.ctx == nullptr)
        return;
    const bool activated = tarvpki_activated(const_cast<tarvpki_ctx *>(r.ctx)) == 1;
    std::printf("activated:    %s\n", activated ? "yes" : "no");
    if (activated)
        std::printf("uuid:         %s\n", uuid_text(r.ctx->uuid).c_str());
    for (const Field &field : public_keys(r.ctx, activated))
        std::printf("%-13s %s\n", (std::string(field.name) + ":").c_str(), key_text(r, field.key).c_str());
}

// A JSON string: quoted, with quotes, backslashes and control characters escaped.
std::string json_string(std::string_view text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            std::array<char, 7> escape{};
            std::snprintf(escape.data(), escape.size(), "\\u%04x", static_cast<unsigned>(c));
            quoted += escape.data();
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// The version of the object's layout, for readers to check: the fields and
// their types are those of tarvpki-status.schema.json.
constexpr int json_format = 1;

// A library code as JSON: null for 0, else its value, name and meaning.
std::string json_code(int value)
{
    if (value == 0)
        return "null";
    const tarvpki_tools::ErrorCode *code = tarvpki_tools::find_error(value);
    return "{\"code\": " + std::to_string(value) + ", \"name\": " + json_string(code ? code->name : "unknown") +
           ", \"meaning\": " + json_string(code ? code->meaning : "unknown code") + "}";
}

// Every field in every state, null where the Vault did not open to tell.
void print_json(const Report &r)
{
    std::printf("{\"format\": %d, \"vault\": %s, \"path\": %s, \"set_aside\": %s, \"error\": %s, \"reason\": %s",
                json_format, json_string(state_name(r.state)).c_str(), json_string(tarvpki_tools::vault_file).c_str(),
                r.set_aside ? "true" : "false", json_code(r.load_error).c_str(), json_code(r.reason).c_str());
    const bool activated = r.ctx != nullptr && tarvpki_activated(const_cast<tarvpki_ctx *>(r.ctx)) == 1;
    std::printf(", \"activated\": %s, \"uuid\": %s, \"encoding\": %s",
                r.ctx == nullptr ? "null" : activated ? "true" : "false",
                activated ? json_string(uuid_text(r.ctx->uuid)).c_str() : "null",
                json_string(r.hex ? "hex" : "z85").c_str());
    const std::vector<Field> shown = r.ctx != nullptr ? public_keys(r.ctx, activated) : std::vector<Field>{};
    for (const char *name : {"box_pk", "sign_pk", "peer_box_pk", "peer_sign_pk"}) {
        const auto field = std::find_if(shown.begin(), shown.end(),
                                        [&](const Field &f) { return std::strcmp(f.name, name) == 0; });
        std::printf(", \"%s\": %s", name, field != shown.end() ? json_string(key_text(r, field->key)).c_str() : "null");
    }
    std::fputs("}\n", stdout);
}

void print_report(const Args &args, const Report &report)
{
    Report shown = report;
    shown.hex = args.has("--hex");
    if (args.has("--json"))
        print_json(shown);
    else
        print_text(shown);
}

Report opened_report(const tarvpki_ctx *ctx)
{
    Report report;
    report.state = VaultState::current;
    report.set_aside = !tarvpki_tools::path_absent(tarvpki_tools::set_aside_file);
    report.ctx = ctx;
    return report;
}

// What the line adds to a code of a failed load or store: why, where the
// code alone does not say it.
std::string failure_hint(int code)
{
    if (code == VAULT_E_CONFLICT)
        return ": another process changed the Vault since this command opened it; run the command again";
    if ((code == VAULT_E_OPEN || code == VAULT_E_CREATE) && tarvpki_tools::lock_held_now())
        return ": another process holds the Vault's lock (/.system_info/.Sone.9.lock) past the 2 s wait";
    if (untrusted_code(code) && !tarvpki_tools::path_absent(tarvpki_tools::set_aside_file))
        return ": Sone.8 is taken, so Sone.9 was not set aside and both files wait (see tarvpki recover)";
    return "";
}

// Writes the context's changes; the failure's code on stderr. A store that
// finds another identity, or a file it does not trust, at the Vault path
// writes nothing and fails with VAULT_E_CONFLICT (68).
int flush(const Args &args, Context &context)
{
    if (tarvpki_flush(context.get()) != 1)
        return fail_code(args, exit_failed, context->error, "the Vault was not written" + failure_hint(context->error));
    return exit_ok;
}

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

int refuse_vault(const Args &args, VaultState state)
{
    if (state == VaultState::legacy)
        return fail(args, exit_vault,
                    "the Vault opens under the legacy key derivation: run tarvpki migrate first (nothing was changed)");
    if (state == VaultState::inaccessible)
        return fail(args, exit_denied,
                    std::string("permission denied reading ") + tarvpki_tools::vault_file +
                        ": the Vault is root's (run tarvpki as root; nothing was changed)");
    if (state == VaultState::not_regular)
        return fail_code(args, exit_vault, VAULT_E_NOT_REGULAR,
                         tarvpki_tools::not_regular_words() +
                             ": it was never opened (nothing was changed; see tarvpki recover)");
    const int code = unreadable_code();
    // A file that cannot even be read is the library's VAULT_E_OPEN.
    if (code == VAULT_E_OPEN || code == VAULT_E_STAT)
        return fail_code(args, exit_vault, code, std::strerror(errno));
    const bool set_aside = !tarvpki_tools::path_absent(tarvpki_tools::set_aside_file);
    const std::string causes = code == VAULT_E_DECRYPT ? std::string(" (") + neither_causes + ")" : "";
    return fail(args, exit_vault,
                "the Vault opens under neither key derivation of this device, " +
                    tarvpki_tools::describe_error(code) + causes + ": " + neither_advice(set_aside) +
                    " (nothing was changed)");
}

namespace {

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

}  // namespace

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

int run_status(const Args &args)
{
    Report report;
    report.state = tarvpki_tools::vault_state();
    report.set_aside = !tarvpki_tools::path_absent(tarvpki_tools::set_aside_file);
    if (report.state == VaultState::absent) {
        print_report(args, report);
        return exit_ok;
    }
    if (report.state != VaultState::current) {
        if (report.state == VaultState::not_regular)
            report.load_error = VAULT_E_NOT_REGULAR;
        report.reason = state_code(report.state);
        print_report(args, report);
        return refuse_vault(args, report.state);
    }
    Context context;
    context.reset(tarvpki_init());
    if (context.get() == nullptr)
        return fail(args, exit_failed, "libsodium cannot be initialised or memory cannot be allocated");
    if (context->error != TARVPKI_OK) {
        report.load_error = report.reason = context->error;
        print_report(args, report);
        return load_failure(args, context->error);
    }
    report.ctx = context.get();
    print_report(args, report);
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
    print_report(args, opened_report(context.get()));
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
    print_report(args, opened_report(context.get()));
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

int run_migrate(const Args &args)
{
    if (args.has("--check")) {
        const tarvpki_tools::Check outcome = tarvpki_tools::check_vault();
        std::puts(outcome.message.c_str());
        return outcome.status;
    }
    const tarvpki_tools::Migration outcome = tarvpki_tools::migrate_vault();
    if (!outcome.ok)
        return fail(args, outcome.denied ? exit_denied : exit_failed, outcome.message);
    std::puts(outcome.message.c_str());
    return exit_ok;
}

namespace {

// Moves the Vault to Sone.8 as tarvpki_init sets an untrusted one aside:
// under the Vault folder's lock, so that no load or store runs between the
// look at Sone.8 and the move, and with RENAME_NOREPLACE, so that the move
// never lands on a file that appeared meanwhile. exit_ok, with `moved` set
// when there was a Vault to move.
int set_vault_aside(const Args &args, bool &moved)
{
    using namespace tarvpki_tools;
    const std::string taken = "a set-aside Vault already waits at /.system_info/Sone.8 and would be lost: "
                              "see tarvpki recover, or move it away first";
    const VaultLock lock;
    if (!lock)
        return fail(args, exit_failed, lock_failure(lock.error()));
    if (!path_absent(set_aside_file))
        return fail(args, exit_vault, taken);
    moved = !path_absent(vault_file);
    if (!moved)
        return exit_ok;
    if (::renameat2(lock.folder(), vault_name, lock.folder(), set_aside_name, RENAME_NOREPLACE) != 0)
        return errno == EEXIST ? fail(args, exit_vault, taken)
                               : fail(args, exit_failed, std::string("cannot set the Vault aside: ") + std::strerror(errno));
    if (::fsync(lock.folder()) != 0)
        return fail(args, exit_failed, std::string("set the Vault aside as Sone.8, but the folder cannot be synced: ") +
                                           std::strerror(errno));
    std::printf("set the Vault aside as %s\n", set_aside_file);
    return exit_ok;
}

}  // namespace

int run_reset(const Args &args)
{
    if (!args.has("--yes"))
        return fail(args, exit_usage,
                    "reset sets the Vault aside and starts a fresh one with new keys: confirm with --yes");
    bool moved = false;
    if (const int status = set_vault_aside(args, moved); status != exit_ok)
        return status;
    Context context;
    if (const int status = open_vault(args, VaultState::absent, context); status != exit_ok)
        return status;
    // A store goes ahead where there is no file: a program that still holds
    // the old Vault may have written it back since the move. Then this is
    // no fresh Vault, and the flush of the fresh one would fail with 68.
    if (tarvpki_compat_is_new_vault() == 1)
        return fail_code(args, exit_failed, VAULT_E_CONFLICT,
                         "another process wrote a Vault to /.system_info/Sone.9 since the old one was set aside (a "
                         "service that still holds it?): the fresh Vault was not written; stop the services that "
                         "use the Vault and see tarvpki status");
    if (const int status = flush(args, context); status != exit_ok)
        return status;
    print_report(args, opened_report(context.get()));
    if (moved)
        std::puts("note: the old Vault stays at /.system_info/Sone.8 (tarvpki recover brings it back). Every "
                  "version of a device's Vault is sealed under the same key and nonce, so the two files together "
                  "weaken both: once the new Vault is in use, remove Sone.8 and every copy of it, or keep them as "
                  "secret as the device (see tarvpki(1)).");
    return exit_ok;
}

}  // namespace tarvpki_cli
