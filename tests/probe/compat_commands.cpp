// SPDX-License-Identifier: ISC
// Commands for the migration exports.
//   compat-is-new          rc of tarvpki_compat_is_new_vault
//   compat-open            rc of tarvpki_compat_vault_open
//   compat-load[:LEN]      rc of tarvpki_compat_legacy_vault_load into a buffer
//                          of LEN bytes (default 496) filled with 0x5a first,
//                          and the buffer afterwards as record=HEX
//   compat-flush:HEX[:LEN] rc of tarvpki_compat_new_vault_flush of the bytes
//                          HEX with length LEN (default: the bytes' count)
//   compat-close           rc of tarvpki_compat_vault_close
//   compat-load-null       rc of tarvpki_compat_legacy_vault_load(NULL, 496)
//   compat-flush-null      rc of tarvpki_compat_new_vault_flush(NULL, 496)
//   compat-migrate         the migration in an upgrade tool's order:
//                          is_new, and only when that gives 0, open, load
//                          into a 496-byte buffer, flush of that buffer when
//                          the load gave 1, close; each rc (- for a call not
//                          made) and the box_pk of the record carried
#include "probe.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace probe {
namespace {

constexpr std::size_t record_size = 496;
constexpr unsigned char untouched = 0x5a;

std::size_t length_argument(const Command &command, std::size_t at, std::size_t fallback)
{
    return command.args.size() > at ? std::stoul(command.args[at]) : fallback;
}

void is_new(State &, const Command &command)
{
    emit(command, "rc=" + std::to_string(tarvpki_compat_is_new_vault()));
}

void open(State &, const Command &command)
{
    emit(command, "rc=" + std::to_string(tarvpki_compat_vault_open()));
}

void load(State &, const Command &command)
{
    const std::size_t len = length_argument(command, 0, record_size);
    // At least a record's room, so that a library that ignored len could not
    // write outside the buffer; only len bytes are shown.
    std::vector<unsigned char> buffer(std::max(len, record_size), untouched);
    const int rc = tarvpki_compat_legacy_vault_load(buffer.data(), len);
    emit(command, "rc=" + std::to_string(rc) + " record=" + hex(buffer.data(), len));
}

void flush(State &, const Command &command)
{
    if (command.args.empty())
        usage_error(command, "needs HEX");
    std::vector<unsigned char> bytes = unhex(command.args[0]);
    const std::size_t len = length_argument(command, 1, bytes.size());
    bytes.resize(std::max({len, bytes.size(), record_size}), 0);
    emit(command, "rc=" + std::to_string(tarvpki_compat_new_vault_flush(bytes.data(), len)));
}

void load_null(State &, const Command &command)
{
    emit(command, "rc=" + std::to_string(tarvpki_compat_legacy_vault_load(nullptr, record_size)));
}

void flush_null(State &, const Command &command)
{
    emit(command, "rc=" + std::to_string(tarvpki_compat_new_vault_flush(nullptr, record_size)));
}

void close(State &, const Command &command)
{
    emit(command, "rc=" + std::to_string(tarvpki_compat_vault_close()));
}

void migrate(State &, const Command &command)
{
    const int is_new = tarvpki_compat_is_new_vault();
    if (is_new == 1)
        return emit(command, "is_new=1 load=- flush=- box_pk=-");
    tarvpki_compat_vault_open();
    std::array<unsigned char, record_size> record{};
    const int loaded = tarvpki_compat_legacy_vault_load(record.data(), record.size());
    const int flushed = loaded == 1 ? tarvpki_compat_new_vault_flush(record.data(), record.size()) : 0;
    tarvpki_compat_vault_close();
    constexpr std::size_t box_pk_at = 16;
    emit(command, "is_new=0 load=" + std::to_string(loaded) + " flush=" + (loaded == 1 ? std::to_string(flushed) : "-") +
                      " box_pk=" + (loaded == 1 ? hex(record.data() + box_pk_at, 32) : "-"));
}

}  // namespace

const std::vector<Entry> compat_commands = {
    {"compat-is-new", is_new}, {"compat-open", open},   {"compat-load", load},
    {"compat-flush", flush},   {"compat-close", close},
    {"compat-load-null", load_null}, {"compat-flush-null", flush_null},
    {"compat-migrate", migrate},
};

}  // namespace probe
