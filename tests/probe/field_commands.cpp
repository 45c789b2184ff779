// SPDX-License-Identifier: ISC
// Commands that write through the context's key fields, as a caller may do:
// such bytes change the record in place without marking it changed.
//
//   peer-box-pk:HEX   write the 32 bytes HEX through the peer_box_pk field
//   box-sk:HEX        the same through box_sk
//   box-pk:HEX        the same through box_pk
#include "probe.h"

#include <algorithm>
#include <cstring>

namespace probe {
namespace {

// Writes the command's 32 bytes through the field and prints them as the
// field now holds them, under the field's name ("box-sk" prints box_sk=).
template <unsigned char *tarvpki_ctx::*Field>
void write_key(State &state, const Command &command)
{
    tarvpki_ctx *ctx = state.contexts[command.slot];
    if (ctx == nullptr || ctx->*Field == nullptr)
        usage_error(command, "no context with keys in slot");
    if (command.args.size() != 1)
        usage_error(command, "needs HEX");
    const std::vector<unsigned char> key = unhex(command.args[0]);
    if (key.size() != 32)
        usage_error(command, "needs 32 bytes");
    std::memcpy(ctx->*Field, key.data(), key.size());
    std::string name = command.name;
    std::replace(name.begin(), name.end(), '-', '_');
    emit(command, name + "=" + hex(ctx->*Field, 32));
}

}  // namespace

const std::vector<Entry> field_commands = {
    {"peer-box-pk", write_key<&tarvpki_ctx::peer_box_pk>},
    {"box-sk", write_key<&tarvpki_ctx::box_sk>},
    {"box-pk", write_key<&tarvpki_ctx::box_pk>},
};

}  // namespace probe
