/* SPDX-License-Identifier: ISC */
/*
 * libtarvpki: the device's long-term key material in one encrypted Vault file.
 *
 * The Vault file /.system_info/Sone.9 holds the device's X25519 (crypto_box)
 * and Ed25519 key pairs, 64 bytes of device secret and, once activated, the
 * enrollment UUID with the peer's two public keys. Its key and nonce are never
 * stored: they are derived on every load from the device's serial number, the
 * MAC addresses of its internal interfaces and its CPU identification, so the
 * file opens only on the device that wrote it.
 *
 * Conventions for every export that takes a context:
 *  - the context comes first; the result is 1 for success and 0 for failure,
 *    or a pointer and NULL;
 *  - a NULL context gives 0 (or NULL) and nothing is touched;
 *  - the reason for a failure is left in ctx->error (one of the codes below),
 *    which keeps its value until the next export that writes it.
 *
 * A context is used by one thread at a time; contexts are independent. Only
 * tarvpki_flush and tarvpki_free write the Vault file. Contexts hold no lock
 * between calls. Within one call, the load in tarvpki_init and each store
 * lock the Vault folder against other processes: flock on the root-only
 * file /.system_info/.Sone.9.lock (made by the first load or store, mode
 * 0600, never removed). The lock file is used only when it is a regular
 * file of root's with one link and no right for anyone else; anything else
 * there fails the call (63 or 64, errno EPERM) and is left for an operator.
 * A program that takes that lock itself must not call the library's loads
 * or stores while it holds it: the lock belongs to an open file, so the
 * call would wait for it too. A call waits at most 2 seconds for the lock;
 * past it the call fails as its comment says (63 for tarvpki_init, 64 for a
 * flush) and touches nothing. The lock is let go by closing its file, which
 * is opened close-on-exec: a child forked by another thread while a call
 * holds the lock keeps it until the child execs or exits.
 *
 * No call ever destroys an identity (a Vault record's key pairs): a store
 * replaces only nothing or a Vault of the same identity, so when two
 * contexts of one identity flush, the last flush wins, but a context whose
 * identity is no longer the file's is refused with 68 (VAULT_E_CONFLICT).
 * That is what happens when two services start together on a device
 * without a Vault: each makes a fresh record, the first flush writes it,
 * and the other's flush fails with 68 and writes nothing. The caller's
 * answer to 68: release the context (tarvpki_free writes nothing more) and
 * call tarvpki_init again, which loads the Vault that is there now; redo
 * any enrollment on that context.
 *
 * After a failed load (tarvpki_init's 56, 59, 63) or store (a flush's 64 to
 * 67), errno holds what the failed call set, so that a caller can tell a
 * cause that passes from one that lasts. EWOULDBLOCK (EAGAIN): another
 * process held the lock past the wait; EINTR and EIO may pass too. EROFS (a
 * read-only folder), EACCES (not root), ENOENT (no folder, at a flush),
 * ENOTDIR (no folder at /.system_info), ENOSPC and EDQUOT (a full file
 * system), EPERM (a lock file of the wrong kind) and ELOOP (a link at the
 * lock file's name) last until someone changes the device: a retry changes
 * nothing. tarvpki(3) is this header's manual, held against it by the
 * suite.
 */
#ifndef TARVPKI_H
#define TARVPKI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's version, MAJOR.MINOR.PATCH; MAJOR is the shared object's
 * SONAME version (libtarvpki.so.6). MINOR grows when exports are added
 * (6.1: tarvpki_strerror), so a caller that needs one asks for at least that
 * version. The build takes the project's version from these three lines. */
#define TARVPKI_VERSION_MAJOR 6
#define TARVPKI_VERSION_MINOR 1
#define TARVPKI_VERSION_PATCH 1

/* The fixed sizes of the interface, in bytes. */
#define TARVPKI_KEY_BYTES           32   /* an X25519 key, an Ed25519 public key */
#define TARVPKI_SIGN_SK_BYTES       64   /* sign_sk: the Ed25519 seed, then its public key */
#define TARVPKI_DEVICE_SECRET_BYTES 64   /* device_secret */
#define TARVPKI_UUID_BYTES          16   /* uuid, as uuid_parse gives it */
#define TARVPKI_NONCE_BYTES         24   /* a sealed message's nonce */
#define TARVPKI_TAG_BYTES           16   /* the tag in front of a sealed message */
#define TARVPKI_RECORD_BYTES        496  /* the Vault record of the compat exports */
#define TARVPKI_VAULT_FILE_BYTES    512  /* the Vault file: the record sealed, with its tag */

#if defined(__GNUC__)
#define TARVPKI_EXPORT __attribute__((visibility("default")))
#else
#define TARVPKI_EXPORT
#endif

/* Codes left in tarvpki_ctx.error. The VAULT_E_ codes are those of the Vault
 * store that reach error unchanged: 54 to 63 from a failed load in
 * tarvpki_init, 64 to 68 from a failed store in tarvpki_flush. 57, 58, 60
 * and 61 name why a Vault file was not trusted; they reach error only when
 * that file could not be set aside (see tarvpki_init), and 61 also from a
 * flush of a record whose box key pair no longer matches.
 * 54 also stands for a /proc/cpuinfo that cannot be read to its end: a
 * digest of the lines read so far would derive another key, under which the
 * Vault would not open and would be set aside. 55 does not come from
 * tarvpki_init (see there); one reading of the serial number serves its key
 * and nonce, so that a glitch between two readings cannot pair a key and a
 * nonce of two different serial numbers. tarvpki(3) says what a caller does
 * on each code. */
enum {
    TARVPKI_OK                   =  0,  /* no failure */
    TARVPKI_E_NOMEM              = -2,  /* a guarded allocation for a result record failed */
    TARVPKI_E_ALREADY_ACTIVATED  = 12,  /* activation asked for while activated */
    TARVPKI_E_BAD_UUID           = 13,  /* the UUID text does not parse */
    TARVPKI_E_NO_VAULT           = 16,  /* the context has no vault block */
    TARVPKI_E_NULL_MESSAGE       = 18,  /* the message to seal is NULL */
    TARVPKI_E_MESSAGE_TOO_LONG   = 19,  /* the message is 2^32 - 16 bytes or longer */
    TARVPKI_E_ENCRYPT            = 21,  /* crypto_box sealing failed */
    TARVPKI_E_NULL_CIPHERTEXT    = 23,  /* the ciphertext to open is NULL */
    TARVPKI_E_BAD_CIPHERTEXT_LEN = 24,  /* ciphertext shorter than 16 bytes or 2^32 bytes or longer */
    TARVPKI_E_NULL_NONCE         = 25,  /* the nonce is NULL */
    TARVPKI_E_DECRYPT            = 26,  /* crypto_box opening failed */
    VAULT_E_KEY                  = 54,  /* the device-bound Vault key cannot be derived */
    VAULT_E_NONCE                = 55,  /* the Vault nonce cannot be derived */
    VAULT_E_STAT                 = 56,  /* the open Vault file cannot be examined */
    VAULT_E_NOT_REGULAR          = 57,  /* the Vault path is not a regular file */
    VAULT_E_SIZE                 = 58,  /* the Vault file is not exactly 512 bytes long */
    VAULT_E_READ                 = 59,  /* reading the 512 bytes failed or returned fewer */
    VAULT_E_DECRYPT              = 60,  /* the Vault file does not authenticate on this device */
    VAULT_E_BOX_PAIR             = 61,  /* the record's box_pk is not the public key of its box_sk */
    VAULT_E_OPEN                 = 63,  /* the Vault file exists but cannot be opened for reading */
    VAULT_E_CREATE               = 64,  /* the Vault file cannot be created or put in place */
    VAULT_E_WRITE                = 65,  /* fewer than the whole file's bytes were written */
    VAULT_E_FSYNC                = 66,  /* fsync of the written file or of its folder failed */
    VAULT_E_CLOSE                = 67,  /* closing the written file failed */
    VAULT_E_CONFLICT             = 68,  /* the Vault file now holds another identity or an untrusted file; open the Vault again */
};

/* The text of a code above, such as "the UUID text does not parse" for
 * TARVPKI_E_BAD_UUID: the comment beside it, for logs and messages. Any
 * other value gives "unknown code". Never NULL; the text is static, so the
 * caller neither frees nor changes it. Safe on any number of threads.
 * Since 6.1. */
TARVPKI_EXPORT const char *tarvpki_strerror(int code);

/* The Vault store's in-memory Vault; opaque to callers. */
typedef struct vault_block vault_block;

/*
 * The context. Callers read the fields directly; there are no accessors.
 * The pointer fields point into the context's own Vault record (guarded
 * memory): they are set once by a successful tarvpki_init and stay valid
 * until tarvpki_free. Callers only read through them: bytes written through
 * them change the record without marking it changed.
 *   box_sk, box_pk   the device's X25519 key pair (TARVPKI_KEY_BYTES each)
 *   sign_sk          the device's Ed25519 secret key (TARVPKI_SIGN_SK_BYTES:
 *                    the seed, then the public key)
 *   sign_pk          the second half of sign_sk (TARVPKI_KEY_BYTES), not a copy
 *   device_secret    TARVPKI_DEVICE_SECRET_BYTES random bytes created with
 *                    the Vault
 *   uuid             copy of the enrollment UUID as uuid_parse gives it
 *                    (TARVPKI_UUID_BYTES); all zero: not activated
 *   peer_box_pk      the peer's crypto_box public key (TARVPKI_KEY_BYTES);
 *                    changes in place when tarvpki_activate stores a new one.
 *                    Sealing and opening use whatever it holds: random bytes
 *                    in a Vault that was never activated, and the last peer's
 *                    key after tarvpki_deactivate. Check tarvpki_activated
 *                    before sealing a message meant for the enrolled peer.
 *   peer_sign_pk     the peer's second public key (TARVPKI_KEY_BYTES), stored
 *                    only; random bytes, too, until the first activation
 *   error            code of the last failure, 0 after a success
 *                    (tarvpki_strerror gives its text)
 *   vault            the context's in-memory Vault, owned by the context
 *
 * The context and its Vault are one guarded allocation (vault points inside
 * it), released only by tarvpki_free. Beside them, the allocation keeps the
 * crypto_box key agreement of box_sk and peer_box_pk from the first message
 * sealed or opened on, so that later messages skip the X25519 computation;
 * it is computed again whenever either key has changed, and wiped with the
 * context. The allocation's page is locked against swapping only while the
 * process's RLIMIT_MEMLOCK has room for it (see tarvpki(3)).
 *
 * A context whose Vault could not be loaded (tarvpki_init returned it with
 * error 54 to 63) has all pointer fields NULL and uuid zero; release it with
 * tarvpki_free, which writes nothing.
 */
typedef struct tarvpki_ctx {
    unsigned char *box_sk, *box_pk, *sign_sk, *sign_pk, *device_secret;
    unsigned char  uuid[TARVPKI_UUID_BYTES];
    unsigned char *peer_box_pk, *peer_sign_pk;
    int8_t         error;
    vault_block   *vault;
} tarvpki_ctx;

/* A sealed message: data is the tag (TARVPKI_TAG_BYTES) followed by the
 * encrypted message (len = message length + TARVPKI_TAG_BYTES); nonce is the
 * fresh random nonce it was sealed under, to be carried to the peer beside
 * data. The record and its data are one allocation of guarded memory owned
 * by the caller (data points inside it): release the record with
 * tarvpki_destroy_encrypted, never data alone. */
typedef struct tarvpki_encrypted {
    unsigned char *data;
    uint64_t       len;
    unsigned char  nonce[TARVPKI_NONCE_BYTES];
} tarvpki_encrypted;

/* An opened message of len bytes at data. One allocation of guarded memory
 * with its data, owned by the caller: release the record with
 * tarvpki_destroy_decrypted, never data alone. */
typedef struct tarvpki_decrypted {
    unsigned char *data;
    uint64_t       len;
} tarvpki_decrypted;

/* ---- Context ------------------------------------------------------------ */

/*
 * Creates a context: initialises libsodium, derives the Vault key and nonce
 * from the device and loads /.system_info/Sone.9. With no file, or with a file
 * that cannot be trusted (not a regular file, wrong size, failed
 * authentication, mismatched key pair), a fresh record with new key pairs is
 * made and marked changed; an untrusted file is first renamed, whole, to
 * /.system_info/Sone.8, and only when nothing is there yet: a set-aside
 * never replaces another. Either way error is 0. The Vault loaded is given
 * to root with mode 0400 (where it is not so already), under the lock and
 * through the descriptor it was read from, so that only that file changes.
 * Only a regular file is ever opened, and never so that it could block.
 * Returns NULL when libsodium cannot be initialised or memory cannot be
 * allocated. A returned context whose load failed carries the reason in
 * error, holds no keys, and is refused by activation and the message
 * exports; tarvpki_flush and tarvpki_free write nothing for it, and the
 * Vault file stays where and as it was, owner and mode included; errno
 * says why (see above):
 *   54          the key and nonce cannot be derived: an identifier of the
 *               device cannot be read (55, the nonce's own code, does not
 *               occur here: the nonce comes from the same reading of the
 *               serial number as the key);
 *   56, 63      the file cannot be examined or opened (63 also for a link
 *               at the path to nothing, whose target may be on a file
 *               system not mounted yet, and when the lock stayed held by
 *               another process past the wait, or its file cannot be
 *               opened or is of the wrong kind, as for a caller other than
 *               root);
 *   59          reading it failed or came up short: no evidence against the
 *               file, which a later tarvpki_init loads once reads work;
 *   57, 58, 60, 61  the file is untrusted, but it could not be set aside
 *               (Sone.8 is taken by an earlier set-aside, the rename failed,
 *               or the path no longer named the file examined): a fresh
 *               Vault would otherwise replace it. With Sone.8 taken, both
 *               files wait for an operator (tarvpki recover).
 * On a read-only Vault folder (no lock file can be made there) nothing can
 * change the folder, so the load runs without the lock and changes nothing,
 * even should the folder become writable meanwhile: a trusted Vault loads,
 * an untrusted one fails with its reason, and a flush fails with 64.
 * Owner: the library, until tarvpki_free.
 */
TARVPKI_EXPORT tarvpki_ctx *tarvpki_init(void);

/*
 * Writes the record to the Vault file when it changed since this context
 * loaded it or last wrote it: a flush with nothing new writes nothing, so a
 * context never puts back a copy of what it wrote once over what another
 * context wrote since (before 6.1.1 every flush after a first change wrote
 * the file again). The file is replaced atomically: a new file is written,
 * given to root with mode 0400, synced and renamed over Sone.9, then the
 * folder is synced, so Sone.9 always holds a whole Vault and never a file
 * of anyone else's. The new file is /.system_info/.Sone.9.tmp-000000000000:
 * under the lock no two replacements overlap, so a file there can only be
 * what a crash left, and a flush that meets one first removes every
 * leftover of the form .Sone.9.tmp- and 12 lower-case hexadecimal digits
 * (no other name is ever removed). The replacement happens only when Sone.9
 * holds nothing, or a Vault of this context's own identity (the same box
 * key pair as X25519 uses it, under the current or the legacy key
 * derivation); the last flush of one identity wins.
 * Returns 1 when nothing had to be written or the file was written, and sets
 * error to 0; returns 0 with error 64, 65, 66 or 67 when writing failed
 * (66 after the rename means the new file is in place but its folder could
 * not be synced, so a power cut may still undo it; 64 also when the lock
 * stayed held or cannot be taken), with errno from the failed call (see
 * above), 68 when Sone.9 now holds another identity or a file that is no
 * trusted Vault (nothing is written; see the answer to 68 above), 61 when
 * the record's box_pk is not the public key of its box_sk (as after a write
 * through the box_sk field; nothing is written), with error 16 when the
 * context has no vault block, and 0 without touching anything for a NULL
 * context. After a failure the change stays pending: the next flush, or
 * tarvpki_free, tries again.
 */
TARVPKI_EXPORT int tarvpki_flush(tarvpki_ctx *ctx);

/*
 * Flushes a change not written yet as tarvpki_flush does (its result is not
 * reported: a flush refused with 68 writes nothing here either), then wipes
 * and releases the context and its Vault. Every pointer taken from the
 * context's fields is invalid afterwards. NULL: no-op.
 */
TARVPKI_EXPORT void tarvpki_free(tarvpki_ctx *ctx);

/* ---- Activation --------------------------------------------------------- */

/*
 * Returns 1 when the context is activated (its uuid is not all zero), else 0;
 * sets error to 0. NULL context: 0, nothing touched.
 */
TARVPKI_EXPORT int tarvpki_activated(tarvpki_ctx *ctx);

/*
 * Records an enrollment: uuid_text (36-character RFC 4122 text, as uuid_parse
 * accepts it) and the peer's two public keys of TARVPKI_KEY_BYTES each, which
 * are copied. The change reaches the Vault file at the next flush. The nil
 * UUID text is accepted: the keys are stored and the context stays not
 * activated. The keys are not checked: a low-order peer_box_pk (all zero,
 * say) is stored as given, and every later tarvpki_encrypt then fails with
 * 21.
 * Returns 1 on success (error 0); 0 with error 12 when already activated, 13
 * when the text does not parse, or 13 when uuid_text, peer_box_pk or
 * peer_sign_pk is NULL (nothing is stored); 0 for a NULL context. A context
 * whose Vault did not load is refused first, with the load's code in error
 * (16 for a context without vault block).
 */
TARVPKI_EXPORT int tarvpki_activate(tarvpki_ctx *ctx, const char *uuid_text,
                                    const unsigned char *peer_box_pk,
                                    const unsigned char *peer_sign_pk);

/*
 * Drops the enrollment UUID; the peer keys stay, so tarvpki_encrypt still
 * seals to the last peer. Returns 1 (error 0) for any context, 0 for NULL.
 */
TARVPKI_EXPORT int tarvpki_deactivate(tarvpki_ctx *ctx);

/* ---- Sealed messages ---------------------------------------------------- */

/*
 * Seals len bytes at msg with crypto_box from box_sk to whatever peer_box_pk
 * holds, under a fresh random nonce: it does not ask whether the context is
 * activated (see tarvpki_activated), so a never-activated Vault seals to
 * random bytes and a deactivated one to its last peer. Returns a new record
 * owned by the caller, error 0.
 * NULL with error 18 (msg NULL, any len), 19 (len above 4294967279),
 * -2 (allocation), 21 (sealing failed: peer_box_pk is a low-order point,
 * such as all zero, whose shared key crypto_box refuses); NULL
 * for a NULL context. The tests run in that order, after the refusal of a
 * context whose Vault did not load (the load's code; 16 without vault block).
 * msg is read only after the record's one allocation, which holds its data
 * too, succeeded. A message the device sealed opens on the device as well
 * (crypto_box has one key for both directions): see tarvpki(3) on
 * reflection.
 */
TARVPKI_EXPORT tarvpki_encrypted *tarvpki_encrypt(tarvpki_ctx *ctx,
                                                  const unsigned char *msg,
                                                  uint64_t len);

/*
 * Opens len bytes of ciphertext (tag, then encrypted message) under the
 * nonce (TARVPKI_NONCE_BYTES) with box_sk and peer_box_pk. Returns a new
 * record owned by the caller, error 0. NULL with error 23 (ciphertext NULL),
 * 24 (len below TARVPKI_TAG_BYTES or above 4294967295), 25 (nonce NULL),
 * -2 (allocation), 26 (does not authenticate; nothing of the plaintext
 * stays); NULL for a NULL context.
 * The tests run in that order, after the refusal of a context whose Vault
 * did not load (the load's code; 16 without vault block).
 */
TARVPKI_EXPORT tarvpki_decrypted *tarvpki_decrypt(tarvpki_ctx *ctx,
                                                  const unsigned char *ciphertext,
                                                  uint64_t len,
                                                  const unsigned char *nonce);

/* Wipe and release a record and its data; NULL: no-op. A record may be
 * destroyed after its context was released. */
TARVPKI_EXPORT void tarvpki_destroy_encrypted(tarvpki_encrypted *rec);
TARVPKI_EXPORT void tarvpki_destroy_decrypted(tarvpki_decrypted *rec);

/* ---- Legacy Vault migration (no context; these log to syslog) ----------- */

/*
 * An upgrade tool moves a Vault from the legacy key derivation to the
 * current one, keeping its keys and enrollment, before the first
 * tarvpki_init after the change: tarvpki_compat_is_new_vault, and when that
 * gives 0, tarvpki_compat_vault_open, tarvpki_compat_legacy_vault_load,
 * tarvpki_compat_new_vault_flush of the same buffer (the caller's, to be
 * wiped), and tarvpki_compat_vault_close.
 *
 * These five are the library's only callers of syslog, under the caller's
 * identity (they call no openlog). Every message, its priority and when it
 * is logged (is-new is tarvpki_compat_is_new_vault, the load
 * tarvpki_compat_legacy_vault_load, the flush tarvpki_compat_new_vault_flush
 * and the close tarvpki_compat_vault_close; "%s" is the text of the failing
 * call's errno):
 *   LOG_ERR  "fail to get legacy key"
 *            the load: the legacy key cannot be derived; is-new: the
 *            current key cannot be derived (the same words)
 *   LOG_ERR  "fail to get key"
 *            the flush: the current key cannot be derived
 *   LOG_ERR  "fail to get nonce"
 *            the load, is-new and the flush: the nonce cannot be derived
 *   LOG_CRIT "unable to load the Vault (open), %s"
 *            the load: there is no Vault file ("No such file or directory")
 *            or it, or its folder, cannot be opened
 *   LOG_CRIT "invalid Vault: !S_ISREG"
 *            the load: the path holds no regular file (never opened)
 *   LOG_CRIT "invalid Vault: st_size"
 *            the load: the file is not TARVPKI_VAULT_FILE_BYTES long
 *   LOG_ERR  "unable to read the Vault"
 *            the load and is-new: the read failed or came up short
 *   LOG_ERR  "fail to decrypt vault"
 *            the load: the file does not open under the legacy key (a
 *            current Vault, say)
 *   LOG_CRIT "invalid Vault: box key pair"
 *            the load: the record opens, but its box key pair does not match
 *   LOG_CRIT "unable to load the Vault (close), %s"
 *            the load and is-new: closing the file after reading failed (the
 *            result stands)
 *   LOG_CRIT "unable to flush the Vault (box key pair)"
 *            the flush: the record's box key pair does not match
 *   LOG_CRIT "unable to flush the Vault (conflict)"
 *            the flush: Sone.9 holds another identity or an untrusted file,
 *            or the legacy key cannot be derived to tell
 *   LOG_CRIT "unable to flush the Vault (open), %s"
 *            the flush: the folder's lock cannot be taken or the new file
 *            cannot be made; "Resource temporarily unavailable" when another
 *            process held the lock past the 2-second wait, "Read-only file
 *            system" for a read-only folder, "Permission denied" for a
 *            caller other than root, "Operation not permitted" for a lock
 *            file of the wrong kind, "No such file or directory" without the
 *            folder
 *   LOG_CRIT "unable to flush the Vault (write), %s"
 *            the flush: writing the new file failed or came up short
 *   LOG_CRIT "unable to flush the Vault (fsync), %s"
 *            the flush: syncing the new file failed (nothing replaced), or
 *            syncing the folder after the rename (the new Vault in place)
 *   LOG_CRIT "unable to flush the Vault (close), %s"
 *            the flush: closing the new file failed
 *   LOG_CRIT "unable to flush the Vault (rename), %s"
 *            the flush: the new file cannot be renamed over Sone.9
 *   LOG_ERR  "unable to chown the Vault"
 *            the close: Sone.9 is not root's, and its owner cannot be set
 *   LOG_ERR  "unable to chmod the Vault"
 *            the close: Sone.9 is not of mode 0400, and its mode cannot be
 *            set
 * A flush that logs wrote nothing over Sone.9, except after the folder's
 * fsync. Nothing else is logged: not a missing file at is-new or at the
 * close, not a file is-new finds unfit, not a failed fstat, not a wrong
 * len or a NULL buffer. The loads take no lock, so a held lock logs only
 * at the flush, as above; a read-only folder logs the flush's "(open),
 * Read-only file system" and, for a Vault not root's with mode 0400
 * already, the close's texts.
 */

/* 1 when Sone.9 is a regular file of TARVPKI_VAULT_FILE_BYTES that opens
 * under the current key derivation and holds a record tarvpki_init trusts
 * (its box key pair matches): then tarvpki_init loads it and sets nothing
 * aside. 0 otherwise. */
TARVPKI_EXPORT int tarvpki_compat_is_new_vault(void);
/* Always 1; brackets a migration with tarvpki_compat_vault_close. */
TARVPKI_EXPORT int tarvpki_compat_vault_open(void);
/* Reads Sone.9 under the legacy key derivation into the caller's buffer of
 * TARVPKI_RECORD_BYTES (len must be that). 1 on success, 0 otherwise, also
 * for a record whose box key pair does not match (logged at LOG_CRIT) and
 * for a NULL out; the buffer is written only on success. */
TARVPKI_EXPORT int tarvpki_compat_legacy_vault_load(unsigned char *out, size_t len);
/* Writes the record (TARVPKI_RECORD_BYTES) to Sone.9 under the current key
 * derivation, replacing the file atomically under the Vault folder's lock,
 * as tarvpki_flush does (len must be TARVPKI_RECORD_BYTES), and only over
 * nothing or a Vault of the record's own identity (current or legacy). 1 on
 * success, 0 otherwise; a record whose box key pair does not match, and a
 * Sone.9 that now holds another identity or an untrusted file (both logged
 * at LOG_CRIT), and a NULL data write nothing. */
TARVPKI_EXPORT int tarvpki_compat_new_vault_flush(const unsigned char *data, size_t len);
/* Gives Sone.9 to root with mode 0400, through a descriptor: only a regular
 * file with one link, never through a link (anything else is left as it is);
 * always 1. */
TARVPKI_EXPORT int tarvpki_compat_vault_close(void);

/* ---- Z85 ---------------------------------------------------------------- */

/* Encodes size bytes (a multiple of 4) as a NUL-terminated Z85 string of
 * size * 5 / 4 characters, from malloc (caller frees); 4 bytes, first byte
 * most significant, become 5 characters. size 0 gives an empty string and
 * data is not read (it may be NULL). NULL when size is not a multiple of 4,
 * when size * 5 does not fit in size_t, when data is NULL with a non-zero
 * size, or when malloc fails. Stateless; safe on any number of threads. */
TARVPKI_EXPORT char *Z85_encode(const unsigned char *data, size_t size);
/* Decodes a Z85 string (length a multiple of 5) into strlen * 4 / 5 bytes,
 * from malloc, no terminator, no length returned (caller frees). The decoder
 * does not validate: a character of codes 32 to 127 outside the alphabet
 * counts as digit 0, and a group above 0xFFFFFFFF wraps modulo 2^32. The
 * empty string gives malloc's result for 0 bytes. NULL when the length is not
 * a multiple of 5, when length * 4 does not fit in size_t, when any character
 * code is outside 32 to 127 (nothing stays allocated then), when string is NULL,
 * or when malloc fails. Stateless; safe on any number of threads. */
TARVPKI_EXPORT unsigned char *Z85_decode(const char *string);

#ifdef __cplusplus
}
#endif

#endif /* TARVPKI_H */
