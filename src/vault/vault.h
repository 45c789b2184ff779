// SPDX-License-Identifier: ISC
// The Vault store: the 496-byte vault record, the 512-byte Vault file that
// seals it, and the in-memory vault_block with its operations. Offered to the
// context (load, store, sessions, views, setters) and to the migration (the
// file's format). The folder the file lies in, its names, its lock and every
// step on its files are the Vault-folder module's (vault/folder.h), which the
// store, the migration and the project's commands share.
#pragma once

#include "device/device.h"
#include "support/support.h"

#include <tarvpki.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include <sodium.h>

namespace tarvpki {

// The plaintext of the Vault file. A file format: every field is an opaque
// byte string at a fixed offset, so byte order does not arise.
struct vault_record {
    unsigned char version;            // 1 when created; never examined
    unsigned char reserved_head[15];  // random, carried along unchanged
    unsigned char box_pk[32];         // X25519 public key
    unsigned char box_sk[32];         // X25519 secret key
    unsigned char sign_sk[64];        // Ed25519 seed, then public key
    unsigned char device_secret[64];  // random
    unsigned char uuid[16];           // enrollment UUID; all zero: not activated
    unsigned char peer_box_pk[32];    // random until activation
    unsigned char peer_sign_pk[32];   // random until activation
    unsigned char reserved_tail[208]; // random, carried along unchanged
};

inline constexpr std::size_t vault_record_size = 496;
inline constexpr std::size_t vault_file_size = vault_record_size + crypto_secretbox_MACBYTES;
inline constexpr std::size_t sign_pk_offset = 112;  // public half of sign_sk
static_assert(sizeof(vault_record) == vault_record_size);
static_assert(offsetof(vault_record, box_pk) == 16 && offsetof(vault_record, box_sk) == 48 &&
              offsetof(vault_record, sign_sk) == 80 && offsetof(vault_record, device_secret) == 144 &&
              offsetof(vault_record, uuid) == 208 && offsetof(vault_record, peer_box_pk) == 224 &&
              offsetof(vault_record, peer_sign_pk) == 256 && offsetof(vault_record, reserved_tail) == 288);
static_assert(offsetof(vault_record, sign_sk) + 32 == sign_pk_offset);
// The public header gives callers these sizes.
static_assert(TARVPKI_RECORD_BYTES == vault_record_size && TARVPKI_VAULT_FILE_BYTES == vault_file_size);
static_assert(TARVPKI_KEY_BYTES == crypto_box_PUBLICKEYBYTES && TARVPKI_KEY_BYTES == crypto_box_SECRETKEYBYTES &&
              TARVPKI_KEY_BYTES == crypto_sign_PUBLICKEYBYTES && TARVPKI_SIGN_SK_BYTES == crypto_sign_SECRETKEYBYTES);
static_assert(TARVPKI_KEY_BYTES == sizeof(vault_record::box_pk) &&
              TARVPKI_SIGN_SK_BYTES == sizeof(vault_record::sign_sk) &&
              TARVPKI_DEVICE_SECRET_BYTES == sizeof(vault_record::device_secret) &&
              TARVPKI_UUID_BYTES == sizeof(vault_record::uuid));

// The Vault file's record sealed into its 512 bytes (tag, then ciphertext),
// and opened again; vault_open is false when the bytes do not authenticate
// under the key and nonce (the record is then not written).
void vault_seal(std::span<unsigned char, vault_file_size> file,
                std::span<const unsigned char, vault_record_size> record,
                std::span<const unsigned char, vault_nonce_size> nonce,
                std::span<const unsigned char, vault_key_size> key);
bool vault_open(std::span<unsigned char, vault_record_size> record,
                std::span<const unsigned char, vault_file_size> file,
                std::span<const unsigned char, vault_nonce_size> nonce,
                std::span<const unsigned char, vault_key_size> key);

// Whether a record's box_pk is the public key of its box_sk.
bool vault_box_pair_matches(std::span<const unsigned char, vault_record_size> record);

// The one test a record passes before anything uses it: the file's bytes
// authenticate under key and nonce, and the record's box_pk is the public
// key of its box_sk. Only then is the record written to `record`. Returns
// VAULT_OK, VAULT_E_DECRYPT or VAULT_E_BOX_PAIR.
std::uint8_t vault_open_trusted(std::span<unsigned char, vault_record_size> record,
                                std::span<const unsigned char, vault_file_size> file,
                                std::span<const unsigned char, vault_nonce_size> nonce,
                                std::span<const unsigned char, vault_key_size> key);

using KeyDerivation = int (*)(std::span<unsigned char, vault_key_size>);

// What giving a Vault file to root came to: which of the two changes failed.
struct OwnershipOutcome {
    bool chown_failed = false;
    bool chmod_failed = false;
};

// The file steps of the load and the store, against a Vault folder given by
// its path (vault_folder on the device; any folder in a test) and with keys
// the caller derived, through the Vault-folder module (vault/folder.h).

// The load, under the folder's lock: `usable` with `fresh` false means
// `record` holds the trusted record of the file, and the file was given to
// root with mode 0400 (`owner` says what failed); with `fresh` true there is
// no file, or the untrusted file was set aside (status holds the reason) and
// a fresh record is due. An untrusted file is moved to Sone.8 only when
// nothing is there (no set-aside ever replaces another) and the name still
// names the very file examined; otherwise the load fails with the reason and
// nothing moves. On a read-only folder without a lock file nothing can
// change, so the load runs unlocked and changes nothing at all: an untrusted
// file fails the load with its reason, as it would have to there. Not
// `usable`: status holds the failure (54 to 63, or 57 to 61 for an untrusted
// file that stays), `error` the errno of the call that failed, and every
// file is where and as it was.
struct LoadOutcome {
    bool usable;
    bool fresh;
    std::uint8_t status;
    int error = 0;
    OwnershipOutcome owner{};
};
LoadOutcome vault_load_from(const char *folder, std::span<unsigned char, vault_record_size> record,
                            std::span<const unsigned char, vault_key_size> key,
                            std::span<const unsigned char, vault_nonce_size> nonce);

// The store: takes the folder's lock and stores the record as
// VaultFolder::store does.
struct StoreOutcome {
    std::uint8_t status;
    ReplaceOutcome replace;  // the replacement's outcome (create: the lock's errno)
};
enum class BoxPair { unchecked, matches };
StoreOutcome vault_store_to(const char *folder, std::span<const unsigned char, vault_record_size> record,
                            std::span<const unsigned char, vault_key_size> key,
                            std::span<const unsigned char, vault_nonce_size> nonce, KeyDerivation legacy_key,
                            BoxPair pair = BoxPair::unchecked);

// Status codes of the block. Those that reach tarvpki_ctx.error carry the
// public names and values; these never leave the Vault store.
inline constexpr std::uint8_t VAULT_OK = 0;
inline constexpr std::uint8_t VAULT_E_CHOWN = 'O';
inline constexpr std::uint8_t VAULT_E_CHMOD = 'P';

}  // namespace tarvpki

// The in-memory Vault, one per context, in guarded memory. Value-initialise
// it (all zero) before its first vault_begin.
struct vault_block {
    tarvpki::vault_record record;
    unsigned char key[tarvpki::vault_key_size];
    unsigned char nonce[tarvpki::vault_nonce_size];
    std::uint8_t status;        // last failure, VAULT_OK for none
    std::uint8_t session_open;  // 1 between vault_begin and vault_end
    std::uint8_t changed;       // the record differs from what was loaded
    std::uint8_t loaded;        // 1 once vault_load returned 1: only then may it be stored
    std::uint8_t load_failure;  // the status of a vault_load that returned 0
    std::uint8_t ownership;     // what giving the loaded file to root came to (VAULT_OK,
                                // VAULT_E_CHOWN or VAULT_E_CHMOD), for vault_end to report
    int cause;                  // errno of the call behind the last failed load or store
    unsigned char pair_tag[crypto_onetimeauth_BYTES];  // Poly1305 under the Vault key of box_pk
                                                       // and box_sk as last found to match: no
                                                       // second copy of box_sk
};

namespace tarvpki {

// Sessions: vault_begin clears status and opens one; vault_end, if one is
// open, reports in status what giving the loaded Vault to root came to and
// closes it. The load gives the very file it loaded and trusted to root with
// mode 0400 under the folder's lock, through the descriptor it read (a file
// the library did not trust stays as it was, mode included); a store gives
// its own new file to root, and sets status as vault_end would. Both return
// 1, or 0 for a null block.
int vault_begin(vault_block *block);
int vault_end(vault_block *block);

// Derives key and nonce and loads the Vault file, or makes a fresh record when
// there is none or it cannot be trusted and was set aside to Sone.8 (status
// then holds the reason). The Vault folder is locked from the look at the
// file through the set-aside, only the very file examined is moved, and only
// to an empty Sone.8. 1: the record is usable; 0: status (and load_failure)
// holds 54, 56 or 63 (63 also when the lock stayed held by another process
// past the wait, or cannot be taken), 59 when the read failed (no evidence
// against the file), or the reason 57 to 61 when an untrusted file could not
// be set aside; `cause` the errno of the call that failed. After 0 every
// file is where and as it was.
int vault_load(vault_block *block);

// Writes the record when it changed since it was loaded or last written,
// inside a session, by atomic replacement under the Vault folder's lock, and
// only over nothing or a trusted Vault of the same identity; a write clears
// `changed`, so a later store writes only a later change. 1: nothing to
// write (also for a block that never loaded) or written; 0: status holds 61
// (the record's box key pair does not match), 64 to 67 (64 also when the
// lock stayed held past the wait), 68 (another identity or an untrusted file
// is there now), or, outside a session, unchanged; `cause` the errno of the
// call that failed.
int vault_store(vault_block *block);

// Fills the record with a fresh one (new key pairs) and marks it changed.
void vault_generate(vault_block *block);

// Views into the record; they copy nothing and change no flag.
void vault_box_keys(vault_block *block, unsigned char **box_sk, unsigned char **box_pk,
                    unsigned char **peer_box_pk);
void vault_sign_keys(vault_block *block, unsigned char **sign_sk, unsigned char **sign_pk,
                     unsigned char **peer_sign_pk);
void vault_device_secret(vault_block *block, unsigned char **device_secret);
void vault_uuid(vault_block *block, unsigned char uuid[16]);

// Setters: mark the record changed when the new value differs from the stored
// one (compared in constant time), then store it.
void vault_set_uuid(vault_block *block, const unsigned char uuid[16]);
void vault_set_peer_box_pk(vault_block *block, const unsigned char peer_box_pk[32]);
void vault_set_peer_sign_pk(vault_block *block, const unsigned char peer_sign_pk[32]);

}  // namespace tarvpki
