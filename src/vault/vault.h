// SPDX-License-Identifier: ISC
// The Vault store: the 496-byte vault record, the 512-byte Vault file that
// seals it, and the in-memory vault_block with its operations. Offered to the
// context (load, store, sessions, views, setters) and to the migration (the
// file's paths and format).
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

inline constexpr const char *vault_folder = "/.system_info";
inline constexpr const char *vault_path = "/.system_info/Sone.9";
inline constexpr const char *set_aside_path = "/.system_info/Sone.8";
inline constexpr mode_t vault_mode = 0400;

// Gives the Vault file to root (uid 0, gid 0) with mode 0400, the mode tried
// whatever the owner change gave; a missing file is passed over. Says which
// of the two failed, for the caller to report in its own way.
struct OwnershipOutcome {
    bool chown_failed;
    bool chmod_failed;
};
OwnershipOutcome vault_give_to_root();

// Seals a record into the Vault file's 512 bytes (tag, then ciphertext).
void vault_seal(std::span<unsigned char, vault_file_size> file,
                std::span<const unsigned char, vault_record_size> record,
                std::span<const unsigned char, vault_nonce_size> nonce,
                std::span<const unsigned char, vault_key_size> key);
// Opens the Vault file's 512 bytes into a record; false if they do not
// authenticate under the key and nonce (the record is then not written).
bool vault_open(std::span<unsigned char, vault_record_size> record,
                std::span<const unsigned char, vault_file_size> file,
                std::span<const unsigned char, vault_nonce_size> nonce,
                std::span<const unsigned char, vault_key_size> key);

// The Vault file at its path, examined before any byte of it is read, the
// same way for the load and the migration. Nothing but a regular file is
// ever opened (a FIFO or a device node could block or act on open), and the
// open cannot block or take a terminal either way, in case the path changes
// between the look and the open.
enum class VaultFile { missing, open_failed, stat_failed, not_regular, wrong_size, regular };
struct ExaminedVault {
    VaultFile kind;
    int error;         // errno of the failed open or fstat
    UniqueFd file;     // open for wrong_size and regular
    struct stat seen;  // what was examined: set aside only if the path still names it
};
ExaminedVault vault_examine();

// Reads the 512 bytes with one read call; false for an error or fewer bytes.
bool vault_read(const ExaminedVault &vault, std::span<unsigned char, vault_file_size> file);

// The one test a record passes before anything uses it: the file's bytes
// authenticate under key and nonce, and the record's box_pk is the public
// key of its box_sk. Only then is the record written to `record`. Returns
// VAULT_OK, VAULT_E_DECRYPT or VAULT_E_BOX_PAIR.
std::uint8_t vault_open_trusted(std::span<unsigned char, vault_record_size> record,
                                std::span<const unsigned char, vault_file_size> file,
                                std::span<const unsigned char, vault_nonce_size> nonce,
                                std::span<const unsigned char, vault_key_size> key);
// Whether a record's box_pk is the public key of its box_sk.
bool vault_box_pair_matches(std::span<const unsigned char, vault_record_size> record);

// Status codes of the block. Those that reach tarvpki_ctx.error carry the
// public names and values; these never leave the Vault store.
inline constexpr std::uint8_t VAULT_OK = 0;
inline constexpr std::uint8_t VAULT_E_CHOWN = 'O';
inline constexpr std::uint8_t VAULT_E_CHMOD = 'P';

}  // namespace tarvpki

// The in-memory Vault, one per context, in guarded memory. Value-initialise
// it (all zero) before its first vault_begin.
//
// Beside the Vault key it keeps the crypto_box key agreement of a device
// secret key with a peer key, so that sealing and opening need not repeat
// the X25519 computation on every message. The message subsystem reaches
// into the block for these four fields and is their only user: it computes
// the agreement when first needed and again whenever the record's box_sk no
// longer equals box_secret or its peer_box_pk no longer equals box_peer (a
// caller may write either through the context). They are wiped with the
// block.
struct vault_block {
    tarvpki::vault_record record;
    unsigned char key[tarvpki::vault_key_size];
    unsigned char nonce[tarvpki::vault_nonce_size];
    unsigned char box_shared[crypto_box_BEFORENMBYTES];  // crypto_box_beforenm(box_peer, box_secret)
    unsigned char box_secret[crypto_box_SECRETKEYBYTES]; // the box_sk box_shared was computed with
    unsigned char box_peer[crypto_box_PUBLICKEYBYTES];   // the peer key box_shared was computed for
    std::uint8_t box_shared_ready;  // 1 when box_shared holds the agreement of box_secret and box_peer
    std::uint8_t status;        // last failure, VAULT_OK for none
    std::uint8_t session_open;  // 1 between vault_begin and vault_end
    std::uint8_t changed;       // the record differs from what was loaded
    std::uint8_t loaded;        // 1 once vault_load returned 1: only then may it be stored
    std::uint8_t load_failure;  // the status of a vault_load that returned 0
};

namespace tarvpki {

// Sessions: vault_begin clears status and opens one; vault_end, if one is
// open, gives the Vault file to root with mode 0400 (failures only set
// status) and closes it. Both return 1, or 0 for a null block.
int vault_begin(vault_block *block);
int vault_end(vault_block *block);

// Derives key and nonce and loads the Vault file, or makes a fresh record when
// there is none or it cannot be trusted and was set aside to Sone.8 (status
// then holds the reason). The Vault folder is locked from the look at the
// file through the set-aside, and only the very file examined is moved.
// 1: the record is usable; 0: status (and load_failure) holds 54, 55, 56 or
// 63 (63 also when the folder stayed locked by another process past the
// wait), 59 when the read failed (no evidence against the file), or the
// reason 57 to 61 when an untrusted file could not be set aside. After 0 the
// file is where and as it was.
int vault_load(vault_block *block);

// Writes the record when it changed, inside a session, by atomic
// replacement under the Vault folder's lock. 1: nothing to write (also for a
// block that never loaded) or written; 0: status holds 64 to 67 (64 also when
// the folder stayed locked past the wait), or, outside a session, unchanged.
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
