// SPDX-License-Identifier: ISC
// Sealed messages: tarvpki_encrypt, tarvpki_decrypt and the two destroy
// exports, declared in the public header. The subsystem offers nothing to the
// others; it reads two keys through the context, uses the context's test for
// a context that holds no keys, and keeps the key agreement of those two keys
// in the room the context's allocation holds for it (context_message_state).
#pragma once
