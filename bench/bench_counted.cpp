// SPDX-License-Identifier: ISC
// Runs operations of the library and their floors (floors.h, z85_scalar.h)
// once each between two marker calls, so that a tracer outside counts what
// the operation alone does: bench/syscalls its system calls under strace,
// bench/target-instructions its instructions under qemu-ppc. The marker is
// getppid, which nothing else in this program calls. Each operation runs
// once unmarked first, so that what only a first call pays (libsodium's
// initialisation, the heap's first growth) stays out of its count, and its
// preparation (a context to release, a record to change) runs before the
// first marker. Runs inside the simulated device, on a Vault folder of its
// own: it creates the Vault when there is none.
//
// Usage: bench_counted OPERATION...
//   empty                   nothing: what the markers themselves cost
//   init, init-floor        tarvpki_init + tarvpki_free of the existing Vault
//   flush, flush-floor      tarvpki_flush of a changed record
//   free, free-floor        tarvpki_free of an unchanged context
//   free-changed, free-changed-floor
//                           tarvpki_free of a changed context (its flush)
//   seal, seal-floor        tarvpki_encrypt of 64 bytes + its destroy
//   open, open-floor        tarvpki_decrypt of 64 bytes + its destroy
//   z85-encode:N, z85-encode-floor:N, z85-decode:N, z85-decode-floor:N
//                           Z85 of N 4-byte groups, and the result freed
//   strlen:N                strlen of the Z85 text of N groups, the part of
//                           a decode that is not its loop
// Prints "counted OPERATION" for each, in order, once all have run.
#include "floors.h"
#include "z85_scalar.h"

#include <tarvpki.h>

#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

using floors::die;

constexpr const char *uuid = "6f1c2b9e-5d4a-4c3b-8a29-17e0d6c5b4a3";
constexpr std::size_t message_size = 64;

// The call that marks the start and the end of a counted operation.
void marker() { syscall(SYS_getppid); }

tarvpki_ctx *loaded()
{
    tarvpki_ctx *ctx = tarvpki_init();
    if (ctx == nullptr || ctx->error != TARVPKI_OK)
        die("tarvpki_init failed (run inside tarvpki-device)");
    return ctx;
}

// Marks a context's record changed: the enrollment dropped and given again.
void change(tarvpki_ctx *ctx, const std::array<unsigned char, 32> &peer_pk)
{
    tarvpki_deactivate(ctx);
    if (!tarvpki_activate(ctx, uuid, peer_pk.data(), peer_pk.data()))
        die("tarvpki_activate failed");
}

// What the operations share, made once: a Vault on disk, a context enrolled
// with a peer made here, the key agreement of the two for the floors, and a
// message and a message from the peer to open.
struct Setup {
    Setup()
    {
        if (sodium_init() < 0)
            die("sodium_init failed");
        tarvpki_ctx *first = loaded();
        if (!tarvpki_flush(first))
            die("cannot write the Vault");
        tarvpki_free(first);
        crypto_box_keypair(peer_pk.data(), peer_sk.data());
        ctx = loaded();
        change(ctx, peer_pk);
        if (crypto_box_beforenm(shared.data(), ctx->peer_box_pk, ctx->box_sk) != 0)
            die("the peer key is of low order");
        randombytes_buf(message.data(), message.size());
        randombytes_buf(nonce.data(), nonce.size());
        if (crypto_box_easy(from_peer.data(), message.data(), message.size(), nonce.data(), ctx->box_pk,
                            peer_sk.data()) != 0)
            die("crypto_box_easy failed");
    }
    Setup(const Setup &) = delete;
    Setup &operator=(const Setup &) = delete;
    ~Setup()
    {
        tarvpki_free(ctx);
        sodium_memzero(peer_sk.data(), peer_sk.size());
    }

    std::array<unsigned char, 32> peer_pk{}, peer_sk{};
    tarvpki_ctx *ctx = nullptr;
    std::array<unsigned char, crypto_box_BEFORENMBYTES> shared{};
    std::array<unsigned char, message_size> message{};
    std::array<unsigned char, crypto_box_NONCEBYTES> nonce{};
    std::array<unsigned char, message_size + crypto_box_MACBYTES> from_peer{};
};

using Free = decltype(&std::free);
using Text = std::unique_ptr<char, Free>;
using Bytes = std::unique_ptr<unsigned char, Free>;

// N groups of random bytes and their Z85 text; the floor's codec must give
// what the library's gives, or it would measure something else.
struct Z85Sample {
    explicit Z85Sample(std::size_t groups) : bytes(4 * groups)
    {
        randombytes_buf(bytes.data(), bytes.size());
        const Text library(Z85_encode(bytes.data(), bytes.size()), &std::free);
        const Text floor(z85_scalar::encode(bytes.data(), bytes.size()), &std::free);
        if (library == nullptr || floor == nullptr || std::strcmp(library.get(), floor.get()) != 0)
            die("the floor's Z85 encoding differs from the library's");
        text = library.get();
        const Bytes back(z85_scalar::decode(text.c_str()), &std::free);
        if (back == nullptr || std::memcmp(back.get(), bytes.data(), bytes.size()) != 0)
            die("the floor's Z85 decoding differs from the input");
    }
    std::vector<unsigned char> bytes;
    std::string text;
};

// One operation: what runs before the first marker, and what is counted.
struct Operation {
    std::function<void()> prepare, run;
};

// The operation a command-line word names; nullopt for an unknown word.
std::optional<Operation> operation(std::string_view word, Setup &s)
{
    const auto none = [] {};
    if (word == "empty")
        return Operation{none, none};
    if (word == "init")
        return Operation{none, [] { tarvpki_free(loaded()); }};
    if (word == "init-floor")
        return Operation{none, [] { floors::load(floors::GuardedContext()); }};
    if (word == "seal" || word == "seal-floor") {
        if (word == "seal-floor")
            return Operation{none, [&s] { floors::seal(s.message, s.shared); }};
        return Operation{none, [&s] {
                             tarvpki_encrypted *rec = tarvpki_encrypt(s.ctx, s.message.data(), s.message.size());
                             if (rec == nullptr)
                                 die("tarvpki_encrypt failed");
                             tarvpki_destroy_encrypted(rec);
                         }};
    }
    if (word == "open")
        return Operation{none, [&s] {
                             tarvpki_decrypted *rec =
                                 tarvpki_decrypt(s.ctx, s.from_peer.data(), s.from_peer.size(), s.nonce.data());
                             if (rec == nullptr)
                                 die("tarvpki_decrypt failed");
                             tarvpki_destroy_decrypted(rec);
                         }};
    if (word == "open-floor")
        return Operation{none, [&s] { floors::open_sealed(s.from_peer, s.nonce, s.shared); }};

    // The operations on a context made beforehand.
    if (word == "flush") {
        const std::shared_ptr<tarvpki_ctx> ctx(loaded(), tarvpki_free);
        return Operation{[&s, ctx] { change(ctx.get(), s.peer_pk); }, [ctx] {
                             if (!tarvpki_flush(ctx.get()))
                                 die("tarvpki_flush failed");
                         }};
    }
    if (word == "flush-floor") {
        auto context = std::make_shared<floors::GuardedContext>();
        floors::load(*context);
        return Operation{none, [context] { floors::store(*context); }};
    }
    if (word == "free" || word == "free-changed") {
        auto ctx = std::make_shared<tarvpki_ctx *>(nullptr);
        const bool changed = word == "free-changed";
        return Operation{[&s, ctx, changed] {
                             *ctx = loaded();
                             if (changed)
                                 change(*ctx, s.peer_pk);
                         },
                         [ctx] { tarvpki_free(*ctx); }};
    }
    if (word == "free-floor" || word == "free-changed-floor") {
        auto context = std::make_shared<std::optional<floors::GuardedContext>>();
        const bool changed = word == "free-changed-floor";
        return Operation{[context] { floors::load(context->emplace()); },
                         [context, changed] {
                             if (changed)
                                 floors::store(**context);
                             context->reset();
                         }};
    }

    // Z85 of N groups: NAME:N.
    const auto colon = word.find(':');
    std::size_t groups = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(word.data() + colon + 1, word.data() + word.size(), groups).ec != std::errc() || groups == 0)
        return std::nullopt;
    const std::string_view name = word.substr(0, colon);
    const auto sample = std::make_shared<Z85Sample>(groups);
    if (name == "z85-encode" || name == "z85-encode-floor") {
        const auto encode = name == "z85-encode" ? Z85_encode : z85_scalar::encode;
        return Operation{none, [sample, encode] {
                             char *text = encode(sample->bytes.data(), sample->bytes.size());
                             if (text == nullptr)
                                 die("Z85 encoding failed");
                             std::free(text);
                         }};
    }
    if (name == "strlen")
        return Operation{none, [sample] {
                             if (std::strlen(sample->text.c_str()) != sample->text.size())
                                 die("strlen miscounted");
                         }};
    if (name == "z85-decode" || name == "z85-decode-floor") {
        const auto decode = name == "z85-decode" ? Z85_decode : z85_scalar::decode;
        return Operation{none, [sample, decode] {
                             unsigned char *bytes = decode(sample->text.c_str());
                             if (bytes == nullptr)
                                 die("Z85 decoding failed");
                             std::free(bytes);
                         }};
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_counted OPERATION...\n");
        return 2;
    }
    Setup setup;
    std::vector<Operation> operations;
    for (int i = 1; i < argc; ++i) {
        std::optional<Operation> op = operation(argv[i], setup);
        if (!op) {
            std::fprintf(stderr, "bench_counted: unknown operation %s\n", argv[i]);
            return 2;
        }
        operations.push_back(std::move(*op));
    }
    for (const Operation &op : operations) {
        op.prepare();
        op.run();
        op.prepare();
        marker();
        op.run();
        marker();
    }
    for (int i = 1; i < argc; ++i)
        std::printf("counted %s\n", argv[i]);
    return 0;
}
