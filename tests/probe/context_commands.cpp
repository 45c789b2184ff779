// SPDX-License-Identifier: ISC
// Commands for the context and activation exports.
#include "probe.h"

#include <dlfcn.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <string>

namespace probe {
namespace {

std::string result(int rc, const tarvpki_ctx *ctx)
{
    return "rc=" + std::to_string(rc) + (ctx ? " error=" + std::to_string(ctx->error) : std::string());
}

// " error=N" and, after a failure, the errno the library left, by name: a
// caller tells a cause that passes from one that lasts by it.
std::string error_of(const tarvpki_ctx *ctx, int cause)
{
    if (ctx == nullptr)
        return {};
    std::string fields = " error=" + std::to_string(ctx->error);
    if (ctx->error != 0) {
        const char *name = strerrorname_np(cause);
        fields += " errno=" + (name != nullptr ? std::string(name) : std::to_string(cause));
    }
    return fields;
}

// " ms=N": the whole milliseconds since `called` on the monotonic clock,
// for the calls that may wait for the Vault's lock.
std::string took(std::chrono::steady_clock::time_point called)
{
    const auto elapsed = std::chrono::steady_clock::now() - called;
    return " ms=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void init(State &state, const Command &command)
{
    const auto called = std::chrono::steady_clock::now();
    errno = 0;
    tarvpki_ctx *ctx = tarvpki_init();
    const int cause = errno;
    const std::string elapsed = took(called);
    state.contexts[command.slot] = ctx;
    emit(command, std::string("ok=") + (ctx ? "1" : "0") + error_of(ctx, cause) + elapsed);
}

void flush(State &state, const Command &command)
{
    tarvpki_ctx *ctx = state.contexts[command.slot];
    const auto called = std::chrono::steady_clock::now();
    errno = 0;
    const int rc = tarvpki_flush(ctx);
    const int cause = errno;
    emit(command, "rc=" + std::to_string(rc) + error_of(ctx, cause) + took(called));
}

void free_context(State &state, const Command &command)
{
    tarvpki_free(state.contexts[command.slot]);
    state.contexts[command.slot] = nullptr;
    emit(command, "done=1");
}

// Sets the context's vault pointer to NULL (a caller's misuse), keeping the
// block so that it can be put back before the context is freed.
void drop_vault(State &state, const Command &command)
{
    tarvpki_ctx *ctx = state.contexts[command.slot];
    static vault_block *kept[8];
    if (command.args.empty() || command.args[0] == "drop") {
        kept[command.slot] = ctx->vault;
        ctx->vault = nullptr;
    } else {
        ctx->vault = kept[command.slot];
    }
    emit(command, "done=1");
}

void show(State &state, const Command &command)
{
    const tarvpki_ctx *ctx = state.contexts[command.slot];
    // An init that returned NULL (no memory) leaves nothing to show.
    if (ctx == nullptr)
        return emit(command, "ctx=-");
    emit(command, "box_sk=" + hex(ctx->box_sk, 32) + " box_pk=" + hex(ctx->box_pk, 32) +
                      " sign_sk=" + hex(ctx->sign_sk, 64) + " sign_pk=" + hex(ctx->sign_pk, 32) +
                      " device_secret=" + hex(ctx->device_secret, 64) + " uuid=" + hex(ctx->uuid, 16) +
                      " peer_box_pk=" + hex(ctx->peer_box_pk, 32) + " peer_sign_pk=" + hex(ctx->peer_sign_pk, 32) +
                      " error=" + std::to_string(ctx->error) +
                      " box_pk_at=" + std::to_string(reinterpret_cast<std::uintptr_t>(ctx->box_pk)));
}

void activated(State &state, const Command &command)
{
    tarvpki_ctx *ctx = state.contexts[command.slot];
    emit(command, result(tarvpki_activated(ctx), ctx));
}

// activate:UUID:PEER_BOX_HEX:PEER_SIGN_HEX; "-" for a NULL argument.
void activate(State &state, const Command &command)
{
    if (command.args.size() != 3)
        usage_error(command, "needs UUID, peer box key and peer signing key");
    tarvpki_ctx *ctx = state.contexts[command.slot];
    const auto box = unhex(command.args[1] == "-" ? "" : command.args[1]);
    const auto sign = unhex(command.args[2] == "-" ? "" : command.args[2]);
    const char *uuid = command.args[0] == "-" ? nullptr : command.args[0].c_str();
    const int rc = tarvpki_activate(ctx, uuid, command.args[1] == "-" ? nullptr : box.data(),
                                    command.args[2] == "-" ? nullptr : sign.data());
    emit(command, result(rc, ctx));
}

void deactivate(State &state, const Command &command)
{
    tarvpki_ctx *ctx = state.contexts[command.slot];
    emit(command, result(tarvpki_deactivate(ctx), ctx));
}

// Where the library was loaded from, to prove tests run the installed copy.
void library(State &, const Command &command)
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&tarvpki_init), &info) == 0 || info.dli_fname == nullptr)
        usage_error(command, "dladdr failed");
    emit(command, std::string("path=") + info.dli_fname);
}

}  // namespace

const std::vector<Entry> context_commands = {
    {"init", init},           {"flush", flush},       {"free", free_context},
    {"show", show},           {"activated", activated}, {"activate", activate},
    {"deactivate", deactivate}, {"vault", drop_vault}, {"library", library},
};

}  // namespace probe
