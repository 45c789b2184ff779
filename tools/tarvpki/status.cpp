// SPDX-License-Identifier: ISC
// tarvpki status and tarvpki migrate, and what status shows. Both derive the
// device's keys first and look at the folder without changing it: no
// tarvpki_init (which would take the lock, set an untrusted Vault aside or
// give the file to root), no migration export (which would log), nothing
// created, not even the lock file.
#include "advice.h"
#include "commands.h"
#include "status.h"

#include "device_keys.h"
#include "errors.h"
#include "migration.h"

#include <tarvpki.h>

#include <array>
#include <cstdio>
#include <span>
#include <string_view>

#include <uuid/uuid.h>

namespace tarvpki_cli {
namespace {

using tarvpki_tools::FolderLook;
using tarvpki_tools::Judged;
using tarvpki_tools::PublicRecord;
using tarvpki_tools::Verdict;


std::string uuid_text(const PublicRecord &record)
{
    std::array<char, 37> text{};
    uuid_unparse_lower(record.uuid.data(), text.data());
    return text.data();
}

std::string key_text(std::span<const unsigned char, TARVPKI_KEY_BYTES> key, bool hex_keys)
{
    return hex_keys ? hex_text(key) : z85(key);
}

// How a file beside Sone.9 stands to it: the same identity or another, and
// whether it is activated.
std::string identity_words(const Judged &file, const Judged &vault)
{
    if (!file.trusted())
        return "";
    std::string words;
    if (vault.trusted())
        words = file.record.same_identity(vault.record) ? ", the same identity as Sone.9" : ", another identity";
    return words + (file.record.activated() ? ", activated" : ", not activated");
}

// "/.system_info/NAME is ... (CODE, n)": the file and, when the library
// does not use it as it is, the code of why.
std::string named_words(const char *name, const Judged &file)
{
    std::string words = tarvpki_tools::path_in_folder(name) + " " + tarvpki_tools::judged_words(file);
    if (!file.trusted()) {
        const tarvpki_tools::ErrorCode *code = tarvpki_tools::find_error(file.status);
        words += std::string(" (") + (code != nullptr ? code->name : "unknown code") + ", " +
                 std::to_string(file.status) + ")";
    }
    return words;
}

std::string file_words(const char *name, const Judged &file, const Judged &vault)
{
    return file.missing() ? "none" : named_words(name, file) + identity_words(file, vault);
}

std::string copies_words(const FolderLook &look)
{
    if (look.copies.empty())
        return "none";
    std::string words;
    for (const std::string &copy : look.copies)
        words += (words.empty() ? "" : ", ") + copy;
    return words + " (in " + tarvpki::vault_folder + ", files moved out of the way: each may hold an identity)";
}

std::string step_words(const NextStep &next)
{
    return next.command.empty() ? next.words : next.command + ": " + next.words;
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

std::string json_bool(bool value) { return value ? "true" : "false"; }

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

// What "vault" says of a file: absent, current, legacy, unreadable (no Vault
// the library uses, or it cannot be read to tell), inaccessible.
const char *json_vault(const Judged &file)
{
    switch (file.verdict()) {
    case Verdict::missing:
        return "absent";
    case Verdict::current:
        return "current";
    case Verdict::legacy:
        return "legacy";
    case Verdict::denied:
        return "inaccessible";
    case Verdict::untrusted:
    case Verdict::unread:
        break;
    }
    return "unreadable";
}

// Why a file is not used as it is, as the library's code; 0 when it is, or
// is a legacy Vault (migrate says what helps), or is missing.
int reason_code(const Judged &file)
{
    return file.missing() || file.trusted() ? 0 : file.status;
}

// The code of a look that could not tell what the file is, or 57 for a
// name that holds no regular file; 0 otherwise.
int error_code(const Judged &file)
{
    return file.verdict() == Verdict::unread || file.status == VAULT_E_NOT_REGULAR ? file.status : 0;
}

// A file beside Sone.9 as JSON: null when there is none.
std::string json_file(const char *name, const Judged &file, const Judged &vault, bool hex_keys)
{
    if (file.missing())
        return "null";
    const bool known = file.trusted();
    return "{\"path\": " + json_string(tarvpki_tools::path_in_folder(name)) + ", \"vault\": " + json_string(json_vault(file)) +
           ", \"reason\": " + json_code(reason_code(file)) + ", \"same_identity\": " +
           (known && vault.trusted() ? json_bool(file.record.same_identity(vault.record)) : "null") +
           ", \"activated\": " + (known ? json_bool(file.record.activated()) : "null") +
           ", \"box_pk\": " + (known ? json_string(key_text(file.record.box_pk, hex_keys)) : "null") + "}";
}

// What "lock" says of the lock: free (taken for the look), missing (no lock
// file yet), held (by another process past the wait), unfit (refused by
// the library), denied, or unknown (its open failed otherwise).
const char *json_lock_state(int error)
{
    switch (error) {
    case 0:
        return "free";
    case ENOENT:
        return "missing";
    case EWOULDBLOCK:
        return "held";
    case EPERM:
    case ELOOP:
        return "unfit";
    case EACCES:
        return "denied";
    default:
        break;
    }
    return "unknown";
}

}  // namespace

std::string status_text(const FolderLook &look, bool hex_keys)
{
    const Judged &vault = look.vault;
    std::string text;
    const auto line = [&](const char *label, const std::string &words) {
        std::array<char, 16> shown{};
        std::snprintf(shown.data(), shown.size(), "%-13s", (std::string(label) + ":").c_str());
        text += shown.data() + (" " + words) + "\n";
    };
    line("vault", !vault.missing()        ? named_words(tarvpki::vault_name, vault)
                  : look.folder_error == 0 ? "none at " + tarvpki_tools::path_in_folder(tarvpki::vault_name)
                                           : std::string("none: there is no folder ") + tarvpki::vault_folder);
    line("set aside", file_words(tarvpki::set_aside_name, look.set_aside, vault));
    line("replaced", file_words(tarvpki::replaced_name, look.replaced, vault));
    line("copies", copies_words(look));
    line("lock", look.lock_error == 0 ? "free" : lock_words(look));
    if (look.both_wait())
        line("both wait", "Sone.9 is no Vault the library loads as it is and Sone.8 is taken, so every program's "
                          "tarvpki_init fails and sets nothing aside");
    line("next", step_words(next_step(look)));
    if (!vault.trusted())
        return text;
    const PublicRecord &record = vault.record;
    line("activated", record.activated() ? "yes" : "no");
    if (record.activated())
        line("uuid", uuid_text(record));
    line("box_pk", key_text(record.box_pk, hex_keys));
    line("sign_pk", key_text(record.sign_pk, hex_keys));
    if (record.activated()) {
        line("peer_box_pk", key_text(record.peer_box_pk, hex_keys));
        line("peer_sign_pk", key_text(record.peer_sign_pk, hex_keys));
    }
    return text;
}

// Every field in every state, null where the look did not tell.
std::string status_json(const FolderLook &look, bool hex_keys)
{
    const Judged &vault = look.vault;
    const bool known = vault.trusted();
    const bool activated = known && vault.record.activated();
    const auto key = [&](bool shown, std::span<const unsigned char, TARVPKI_KEY_BYTES> bytes) {
        return shown ? json_string(key_text(bytes, hex_keys)) : std::string("null");
    };
    std::string copies;
    for (const std::string &copy : look.copies)
        copies += (copies.empty() ? "" : ", ") + json_string(copy);
    const NextStep next = next_step(look);
    const std::string lock_detail = lock_words(look);
    return "{\"format\": " + std::to_string(json_format) + ", \"vault\": " + json_string(json_vault(vault)) +
           ", \"path\": " + json_string(tarvpki_tools::path_in_folder(tarvpki::vault_name)) +
           ", \"set_aside\": " + json_bool(!look.set_aside.missing()) + ", \"error\": " + json_code(error_code(vault)) +
           ", \"reason\": " + json_code(reason_code(vault)) +
           ", \"activated\": " + (known ? json_bool(activated) : "null") +
           ", \"uuid\": " + (activated ? json_string(uuid_text(vault.record)) : "null") +
           ", \"encoding\": " + json_string(hex_keys ? "hex" : "z85") +
           ", \"box_pk\": " + key(known, vault.record.box_pk) + ", \"sign_pk\": " + key(known, vault.record.sign_pk) +
           ", \"peer_box_pk\": " + key(activated, vault.record.peer_box_pk) +
           ", \"peer_sign_pk\": " + key(activated, vault.record.peer_sign_pk) +
           ", \"set_aside_vault\": " + json_file(tarvpki::set_aside_name, look.set_aside, vault, hex_keys) +
           ", \"replaced\": " + json_file(tarvpki::replaced_name, look.replaced, vault, hex_keys) +
           ", \"copies\": [" + copies + "]" +
           ", \"lock\": {\"state\": " + json_string(json_lock_state(look.lock_error)) +
           ", \"detail\": " + (lock_detail.empty() ? "null" : json_string(lock_detail)) + "}" +
           ", \"both_wait\": " + json_bool(look.both_wait()) +
           ", \"next\": {\"command\": " + (next.command.empty() ? "null" : json_string(next.command)) +
           ", \"words\": " + json_string(next.words) + "}}\n";
}

FolderLook print_folder(const Args &args, tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys)
{
    FolderLook look = tarvpki_tools::look_at_folder(folder, keys);
    folder.unlock();
    const bool hex_keys = args.has("--hex");
    std::fputs((args.has("--json") ? status_json(look, hex_keys) : status_text(look, hex_keys)).c_str(), stdout);
    return look;
}

void print_folder(const Args &args)
{
    tarvpki_tools::DeviceKeys keys;
    tarvpki::VaultFolder folder;
    if (keys)
        print_folder(args, folder, keys.keys());
}

int run_status(const Args &args)
{
    tarvpki_tools::DeviceKeys keys;
    if (!keys)
        return fail(args, exit_failed, tarvpki_tools::keys_failure(keys));
    tarvpki::VaultFolder folder;
    const Refusal refused = refusal(print_folder(args, folder, keys.keys()));
    return refused.status == exit_ok ? exit_ok : fail(args, refused.status, refused.line);
}

// migrate --check follows tarvpki(1)'s one rule: 0 nothing to migrate, 2 the
// Vault's state needs an operator (legacy: migrate; neither: see status),
// 1 it cannot be told now, 77 permission denied. tarvpki-migrate --check
// keeps the statuses boot units rely on.
int run_migrate(const Args &args)
{
    tarvpki_tools::DeviceKeys keys;
    if (!keys)
        return fail(args, exit_failed, tarvpki_tools::keys_failure(keys));
    const tarvpki::VaultFolder folder;
    using tarvpki_tools::Migration;
    if (args.has("--check")) {
        const tarvpki_tools::Check outcome =
            tarvpki_tools::check_vault(tarvpki_tools::judge(folder, tarvpki::vault_name, keys.keys()));
        std::puts(outcome.message.c_str());
        return vault_status(outcome.verdict);
    }
    const Migration outcome = tarvpki_tools::migrate_vault(folder, keys.keys());
    switch (outcome.outcome) {
    case Migration::nothing_to_do:
    case Migration::migrated:
    case Migration::unsynced:
        std::puts(outcome.message.c_str());
        return exit_ok;
    case Migration::refused:
        return fail(args, exit_vault, outcome.message);
    case Migration::denied:
        return fail(args, exit_denied, outcome.message);
    case Migration::failed:
        break;
    }
    return fail(args, exit_failed, outcome.message);
}

}  // namespace tarvpki_cli
