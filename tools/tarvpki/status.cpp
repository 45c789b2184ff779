// SPDX-License-Identifier: ISC
// tarvpki status and tarvpki migrate, and the report status prints.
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

std::string uuid_text(const unsigned char uuid[16])
{
    char text[37];
    uuid_unparse_lower(uuid, text);
    return text;
}

std::string key_text(const Report &report, const unsigned char *key)
{
    const std::span<const unsigned char> bytes(key, TARVPKI_KEY_BYTES);
    return report.hex ? hex_text(bytes) : z85(bytes);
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


}  // namespace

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
    const int error = errno;
    if (context.get() == nullptr)
        return fail(args, exit_failed, "libsodium cannot be initialised or memory cannot be allocated");
    if (context->error != TARVPKI_OK) {
        report.load_error = report.reason = context->error;
        print_report(args, report);
        return load_failure(args, context->error, error);
    }
    report.ctx = context.get();
    print_report(args, report);
    return exit_ok;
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

}  // namespace tarvpki_cli
