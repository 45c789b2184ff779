// SPDX-License-Identifier: ISC
// tarvpki_decrypt on one context, enrolled with a peer whose keys the target
// knows: arbitrary ciphertext, length and nonce, NULL pointers included, and
// ciphertexts the peer sealed itself, which must open to what it sealed.
// Runs inside tarvpki-device (fuzz/run), which gives the context its Vault.
//
// Input: a flags byte, the 24-byte nonce, then the ciphertext (or, with
// seal_as_peer, the message for the peer to seal). Lengths never exceed the
// bytes given: a length beyond its buffer is a caller's error, not ours.
#include <tarvpki.h>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

enum Flag : std::uint8_t { null_ciphertext = 1, null_nonce = 2, seal_as_peer = 4, shorten = 8 };

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct Enrolled {
    tarvpki_ctx *ctx = tarvpki_init();
    std::array<unsigned char, crypto_box_PUBLICKEYBYTES> peer_pk{};
    std::array<unsigned char, crypto_box_SECRETKEYBYTES> peer_sk{};

    Enrolled()
    {
        check(ctx != nullptr && ctx->error == TARVPKI_OK);
        const std::array<unsigned char, crypto_box_SEEDBYTES> seed{7};
        crypto_box_seed_keypair(peer_pk.data(), peer_sk.data(), seed.data());
        const std::array<unsigned char, 32> sign_pk{};
        check(tarvpki_activate(ctx, "5e0a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b", peer_pk.data(), sign_pk.data()) == 1);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Never freed: nothing the target does changes what a flush would write.
    static Enrolled enrolled;
    tarvpki_ctx *ctx = enrolled.ctx;
    if (size < 1 + crypto_box_NONCEBYTES)
        return 0;
    const std::uint8_t flags = data[0];
    const std::vector<unsigned char> nonce(data + 1, data + 1 + crypto_box_NONCEBYTES);
    std::vector<unsigned char> body(data + 1 + crypto_box_NONCEBYTES, data + size);

    std::vector<unsigned char> message;
    if (flags & seal_as_peer) {
        message = body;
        body.resize(message.size() + crypto_box_MACBYTES);
        check(crypto_box_easy(body.data(), message.data(), message.size(), nonce.data(), ctx->box_pk,
                              enrolled.peer_sk.data()) == 0);
    }
    std::uint64_t len = body.size();
    if ((flags & shorten) && len > 0)
        len -= 1 + body[0] % len;

    // Exactly len bytes, so that a read past them shows; a real pointer also for none.
    const std::vector<unsigned char> ciphertext(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(len));
    const unsigned char none = 0;
    const unsigned char *bytes = ciphertext.empty() ? &none : ciphertext.data();
    tarvpki_decrypted *opened = tarvpki_decrypt(ctx, (flags & null_ciphertext) ? nullptr : bytes, len,
                                                (flags & null_nonce) ? nullptr : nonce.data());
    if (opened != nullptr) {
        check(ctx->error == TARVPKI_OK && opened->len + crypto_box_MACBYTES == len);
        // An empty message has no bytes to compare, and may come as NULL.
        if (flags & seal_as_peer)
            check(std::equal(opened->data, opened->data + opened->len, message.begin(), message.end()));
    } else if (flags & null_ciphertext) {
        check(ctx->error == TARVPKI_E_NULL_CIPHERTEXT);
    } else if (len < crypto_box_MACBYTES) {
        check(ctx->error == TARVPKI_E_BAD_CIPHERTEXT_LEN);
    } else if (flags & null_nonce) {
        check(ctx->error == TARVPKI_E_NULL_NONCE);
    } else {
        // What the peer sealed, whole, opens.
        check(ctx->error == TARVPKI_E_DECRYPT && !((flags & seal_as_peer) && len == body.size()));
    }
    tarvpki_destroy_decrypted(opened);
    return 0;
}
