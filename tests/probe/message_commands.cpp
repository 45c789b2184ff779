// SPDX-License-Identifier: ISC
// Commands for the sealed-message exports. Each slot keeps the result of its
// last seal and of its last open (none after a failure), so that they can be
// read and destroyed later, also after the slot's context was freed.
//
//   encrypt:HEX               seal the bytes ("-": NULL message, "": none)
//   encrypt-len:N[:-]         seal N bytes from a 16-byte buffer (or NULL); for
//                             lengths the library refuses or cannot allocate,
//                             so that it never reads past the buffer
//   decrypt:HEX:NONCE[:N]     open HEX under NONCE ("-": NULL) with length N
//                             (default: the bytes given)
//   reopen                    open the slot's sealed record on its context
//   records                   print the slot's kept records
//   destroy[:null]            destroy the slot's kept records (or NULL ones)
//   limit-as:MIB              limit the address space to its current size
//                             plus MIB; not applied where the limit cannot
//                             work (AddressSanitizer, valgrind, or
//                             TARVPKI_EMULATED=1 under qemu-user)
#include "probe.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace probe {
namespace {

struct Kept {
    tarvpki_encrypted *sealed = nullptr;
    tarvpki_decrypted *opened = nullptr;
};

Kept &kept(unsigned slot)
{
    static Kept records[8];
    return records[slot];
}

std::string error_of(const tarvpki_ctx *ctx)
{
    return ctx ? " error=" + std::to_string(ctx->error) : std::string();
}

// "rc=1 len=N nonce=HEX data=HEX" for a record, "rc=0" for none; field names
// get the prefix (for records printed side by side).
std::string describe(const tarvpki_encrypted *rec, const std::string &prefix = "")
{
    if (rec == nullptr)
        return prefix + "rc=0";
    return prefix + "rc=1 " + prefix + "len=" + std::to_string(rec->len) + " " + prefix +
           "nonce=" + hex(rec->nonce, sizeof rec->nonce) + " " + prefix +
           "data=" + hex(rec->data, static_cast<std::size_t>(rec->len));
}

std::string describe(const tarvpki_decrypted *rec, const std::string &prefix = "")
{
    if (rec == nullptr)
        return prefix + "rc=0";
    return prefix + "rc=1 " + prefix + "len=" + std::to_string(rec->len) + " " + prefix +
           "data=" + hex(rec->data, static_cast<std::size_t>(rec->len));
}

void keep(unsigned slot, tarvpki_encrypted *rec)
{
    tarvpki_destroy_encrypted(kept(slot).sealed);
    kept(slot).sealed = rec;
}

void keep(unsigned slot, tarvpki_decrypted *rec)
{
    tarvpki_destroy_decrypted(kept(slot).opened);
    kept(slot).opened = rec;
}

void seal(State &state, const Command &command, const unsigned char *msg, std::uint64_t len)
{
    tarvpki_ctx *ctx = state.contexts[command.slot];
    tarvpki_encrypted *rec = tarvpki_encrypt(ctx, msg, len);
    emit(command, describe(rec) + error_of(ctx));
    keep(command.slot, rec);
}

void unseal(State &state, const Command &command, const unsigned char *ciphertext, std::uint64_t len,
            const unsigned char *nonce)
{
    tarvpki_ctx *ctx = state.contexts[command.slot];
    tarvpki_decrypted *rec = tarvpki_decrypt(ctx, ciphertext, len, nonce);
    emit(command, describe(rec) + error_of(ctx));
    keep(command.slot, rec);
}

void encrypt(State &state, const Command &command)
{
    if (command.args.size() != 1)
        usage_error(command, "needs HEX");
    if (command.args[0] == "-")
        return seal(state, command, nullptr, 0);
    // One byte more than the message, so an empty message has a real pointer.
    std::vector<unsigned char> msg = unhex(command.args[0]);
    msg.push_back(0);
    seal(state, command, msg.data(), msg.size() - 1);
}

void encrypt_len(State &state, const Command &command)
{
    if (command.args.empty() || command.args.size() > 2)
        usage_error(command, "needs N[:-]");
    static const unsigned char buffer[16] = {};
    const bool null = command.args.size() == 2 && command.args[1] == "-";
    seal(state, command, null ? nullptr : buffer, std::stoull(command.args[0]));
}

void decrypt(State &state, const Command &command)
{
    if (command.args.size() != 2 && command.args.size() != 3)
        usage_error(command, "needs HEX:NONCE[:N]");
    std::vector<unsigned char> ciphertext = unhex(command.args[0] == "-" ? "" : command.args[0]);
    const std::vector<unsigned char> nonce = unhex(command.args[1] == "-" ? "" : command.args[1]);
    const std::uint64_t len = command.args.size() == 3 ? std::stoull(command.args[2]) : ciphertext.size();
    ciphertext.push_back(0);  // a real pointer also for no bytes
    unseal(state, command, command.args[0] == "-" ? nullptr : ciphertext.data(), len,
         command.args[1] == "-" ? nullptr : nonce.data());
}

void reopen(State &state, const Command &command)
{
    const tarvpki_encrypted *sealed = kept(command.slot).sealed;
    if (sealed == nullptr)
        usage_error(command, "no sealed record in slot");
    unseal(state, command, sealed->data, sealed->len, sealed->nonce);
}

void records(State &, const Command &command)
{
    const Kept &slot = kept(command.slot);
    emit(command, describe(slot.sealed, "sealed_") + " " + describe(slot.opened, "opened_"));
}

void destroy(State &, const Command &command)
{
    if (!command.args.empty() && command.args[0] == "null") {
        tarvpki_destroy_encrypted(nullptr);
        tarvpki_destroy_decrypted(nullptr);
    } else {
        keep(command.slot, static_cast<tarvpki_encrypted *>(nullptr));
        keep(command.slot, static_cast<tarvpki_decrypted *>(nullptr));
    }
    emit(command, "done=1");
}

// Why an address-space limit cannot work here, or nullptr when it can.
const char *limit_blocked()
{
    if (built_with_asan())
        return "asan";
    if (std::string(under_valgrind()) == "1")
        return "valgrind";
    if (const char *emulated = std::getenv("TARVPKI_EMULATED"); emulated && std::string(emulated) == "1")
        return "emulated";
    return nullptr;
}

void limit_as(State &, const Command &command)
{
    if (command.args.size() != 1)
        usage_error(command, "needs MIB");
    if (const char *why = limit_blocked())
        return emit(command, std::string("applied=0 reason=") + why);
    unsigned long pages = 0;
    if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    if (pages == 0)
        usage_error(command, "cannot read /proc/self/statm");
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                         static_cast<rlim_t>(std::stoul(command.args[0])) * 1024 * 1024;
    const rlimit wanted{limit, limit};
    emit(command, "applied=" + std::to_string(setrlimit(RLIMIT_AS, &wanted) == 0 ? 1 : 0));
}

}  // namespace

const std::vector<Entry> message_commands = {
    {"encrypt", encrypt}, {"encrypt-len", encrypt_len}, {"decrypt", decrypt}, {"reopen", reopen},
    {"records", records}, {"destroy", destroy},         {"limit-as", limit_as},
};

}  // namespace probe
