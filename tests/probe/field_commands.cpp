// Commands that write through the context's key fields, as a caller may do:
// such bytes change the record in place without marking it changed.
//
//   peer-box-pk:HEX   write the 32 bytes HEX through the peer_box_pk field
#include "probe.h"

#include <cstring>

namespace probe {
namespace {

void write_peer_box_pk(State &state, const Command &command)
{
    tarvpki_ctx *ctx = state.contexts[command.slot];
    if (ctx == nullptr || ctx->peer_box_pk == nullptr)
        usage_error(command, "no context with keys in slot");
    if (command.args.size() != 1)
        usage_error(command, "needs HEX");
    const std::vector<unsigned char> key = unhex(command.args[0]);
    if (key.size() != 32)
        usage_error(command, "needs 32 bytes");
    std::memcpy(ctx->peer_box_pk, key.data(), key.size());
    emit(command, "peer_box_pk=" + hex(ctx->peer_box_pk, 32));
}

}  // namespace

const std::vector<Entry> field_commands = {
    {"peer-box-pk", write_peer_box_pk},
};

}  // namespace probe
