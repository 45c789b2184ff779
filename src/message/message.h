// Sealed messages: tarvpki_encrypt, tarvpki_decrypt and the two destroy
// exports, declared in the public header. The subsystem offers nothing to the
// others; it reads two keys through the context and uses the context's test
// for a context that holds no keys.
#pragma once
