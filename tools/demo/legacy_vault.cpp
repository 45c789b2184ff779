// SPDX-License-Identifier: ISC
// Demonstration helper, run inside the simulated device: writes a Vault as
// the library wrote it before the change of key derivation, from a fresh
// record sealed under the legacy key, and prints its public keys in Z85.
// It uses the library's own internal derivation and sealing; no export
// writes a legacy Vault.
#include "support/support.h"
#include "vault/folder.h"
#include "vault/vault.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

void print_key(const char *name, const unsigned char *key)
{
    char *text = Z85_encode(key, 32);
    std::printf("%s %s\n", name, text ? text : "-");
    std::free(text);
}

}  // namespace

int main()
{
    using namespace tarvpki;
    if (sodium_init() < 0)
        return 1;
    GuardedBytes memory(sizeof(vault_block));
    SecretBuffer<vault_key_size> key;
    SecretBuffer<vault_nonce_size> nonce;
    if (!memory || legacy_vault_key_derive(key.span()) != 1 || vault_nonce_derive(nonce.data(), nonce.size()) != 1) {
        std::fputs("tarvpki-demo-legacy-vault: the device's legacy key cannot be derived\n", stderr);
        return 1;
    }
    auto *block = new (memory.data()) vault_block{};
    vault_generate(block);
    // Stored as the library stores a Vault, with the legacy key in the
    // current key's place: only over nothing or a Vault of its own identity.
    VaultKeys keys(key.span(), nonce.span(), legacy_vault_key_derive);
    VaultFolder folder;
    if (folder.lock() != 0 ||
        folder.store(std::span<const unsigned char, vault_record_size>(
                         reinterpret_cast<const unsigned char *>(&block->record), vault_record_size),
                     keys)
                .status != VAULT_OK) {
        std::fputs("tarvpki-demo-legacy-vault: cannot write /.system_info/Sone.9\n", stderr);
        return 1;
    }
    print_key("box_pk", block->record.box_pk);
    print_key("sign_pk", block->record.sign_sk + 32);
    return 0;
}
