// SPDX-License-Identifier: ISC
#include "folder_look.h"


#include "support/support.h"
#include "vault/vault.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace tarvpki_tools {

using tarvpki::vault_record;

std::string path_in_folder(const char *name) { return std::string(tarvpki::vault_folder) + "/" + name; }

// One non-zero byte is enough; a fresh record's uuid is all zero and so counts as not activated.
bool PublicRecord::activated() const
{
    return std::any_of(uuid.begin(), uuid.end(), [](unsigned char byte) { return byte != 0; });
}

// Sorts a status by what it tells about the file: untrusted when the file itself was found wrong,
// denied or unread when the attempt failed and the file may still be good.
Verdict Judged::verdict() const
{
    // Must come first: judge() returns early for a missing name, so status, error and sealing were
    // never filled in.
    if (missing())
        return Verdict::missing;
    switch (status) {
    case tarvpki::VAULT_OK:
        return sealing == tarvpki::Sealing::current ? Verdict::current : Verdict::legacy;
    case VAULT_E_NOT_REGULAR:
    case VAULT_E_SIZE:
    case VAULT_E_DECRYPT:
    case VAULT_E_BOX_PAIR:
        return Verdict::untrusted;
    case VAULT_E_OPEN:
        // Only a refused open is a matter of permission. Another errno, such as ENOENT behind a
        // dangling link, ends as unread.
        return error == EACCES || error == EPERM ? Verdict::denied : Verdict::unread;
    default:
        return Verdict::unread;
    }
}

std::string judged_words(const Judged &judged)
{
    const std::string link = judged.through_link ? "is a link to a file that " : "";
    switch (judged.verdict()) {
    case Verdict::missing:
        return "none";
    case Verdict::current:
        return link + "opens under the current key derivation";
    case Verdict::legacy:
        return link + "opens under the legacy key derivation";
    case Verdict::denied:
        return link + "cannot be read: permission denied (tarvpki needs root)";
    // These two verdicts each gather several causes, so the status picks the words below.
    case Verdict::untrusted:
    case Verdict::unread:
        break;
    }
    switch (judged.status) {
    case VAULT_E_NOT_REGULAR:
        return std::string(judged.through_link ? "is a link to " : "is ") + kind_words(judged.seen.st_mode) +
               ", no Vault: never opened";
    case VAULT_E_SIZE:
        return link + "is " + std::to_string(judged.seen.st_size) + " bytes long, not " +
               std::to_string(TARVPKI_VAULT_FILE_BYTES) + ": no Vault";
    case VAULT_E_DECRYPT:
        return link + "does not authenticate on this device: sealed on other hardware, or damaged";
    case VAULT_E_BOX_PAIR:
        return link + "authenticates, but its box key pair does not match";
    case VAULT_E_KEY:
        return link + "does not open under the current key derivation, and the legacy key cannot be derived";
    case VAULT_E_READ:
        return link + "cannot be read: the read failed or came up short, which tells nothing against it";
    case VAULT_E_STAT:
        return link + "cannot be examined: " + std::strerror(judged.error);
    default:
        break;
    }
    // The name itself exists, or the verdict would have been missing, so ENOENT here means the
    // link's target does not.
    if (judged.through_link && judged.error == ENOENT)
        return "is a link to nothing";
    return link + "cannot be opened: " + std::strerror(judged.error);
}

// Gives an empty string for a fit lock. The wrong type or link count is reported alone; a wrong
// owner and a wrong mode can both be named.
std::string unfit_lock_why(const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return std::string("it is ") + kind_words(st.st_mode);
    if (st.st_nlink != 1)
        return "it has " + std::to_string(st.st_nlink) + " links, so another name opens it too";
    std::string why;
    if (st.st_uid != 0)
        why = "it is owned by uid " + std::to_string(st.st_uid) + ", not root";
    // Any bit beyond the owner's read and write counts, setuid, setgid and sticky included: 0644
    // leaves 0044 and is named, while 0600 and 0400 leave 0 and pass.
    if ((st.st_mode & 07777 & ~mode_t{0600}) != 0) {
        std::array<char, 8> mode{};
        std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why += (why.empty() ? "its mode " : ", and its mode ") + std::string(mode.data()) + " lets others open it";
    }
    return why;
}

// Looks at the name itself first, then examines and tries the file behind it. The whole record
// stays in the SecretBuffer; only the public keys and the uuid are copied into the result.
Judged judge(const tarvpki::VaultFolder &folder, const char *name, tarvpki::VaultKeys &keys)
{
    Judged judged;
    judged.node = folder.look(name);
    if (judged.missing())
        return judged;
    const tarvpki::ExaminedVault vault = folder.examine(name);
    judged.through_link = vault.through_link;
    judged.error = vault.error;
    tarvpki::SecretBuffer<tarvpki::vault_record_size> record;
    const tarvpki::Trust trust = tarvpki::vault_trust_any(vault, record.span(), keys, tarvpki::TryLegacy::yes);
    judged.seen = vault.seen;
    // Without the legacy key a file that does not open under the current
    // one may still be a legacy Vault: nothing is told against it.
    judged.status = trust.status == VAULT_E_DECRYPT && !keys.legacy() ? std::uint8_t{VAULT_E_KEY} : trust.status;
    judged.sealing = trust.sealing;
    // Under any other status the buffer holds no record to rely on, so judged.record is left as it
    // was made.
    if (trust.status == tarvpki::VAULT_OK) {
        const auto &opened = *reinterpret_cast<const vault_record *>(record.data());
        std::memcpy(judged.record.box_pk.data(), opened.box_pk, sizeof opened.box_pk);
        // The public signing key has no field of its own: it is the second half of sign_sk, 32
        // bytes in, hence the offset.
        std::memcpy(judged.record.sign_pk.data(), record.data() + tarvpki::sign_pk_offset, judged.record.sign_pk.size());
        std::memcpy(judged.record.peer_box_pk.data(), opened.peer_box_pk, sizeof opened.peer_box_pk);
        std::memcpy(judged.record.peer_sign_pk.data(), opened.peer_sign_pk, sizeof opened.peer_sign_pk);
        std::memcpy(judged.record.uuid.data(), opened.uuid, sizeof opened.uuid);
    }
    return judged;
}

// A lock that cannot be had does not end the look: its error is kept beside the findings, and the
// files are judged all the same. Nothing here releases a lock it took.
FolderLook look_at_folder(tarvpki::VaultFolder &folder, tarvpki::VaultKeys &keys)
{
    FolderLook look;
    look.folder_error = folder.error();
    // A caller may already hold the lock, and then lock_error keeps its initial value. Otherwise
    // only an existing lock file is asked for, since a look should leave the folder as it is.
    if (!folder.locked())
        look.lock_error = folder.lock(tarvpki::LockFile::existing);
    // EPERM stands for a lock file unfit to lock, so what was seen of it is kept for the report.
    if (look.lock_error == EPERM)
        look.lock_file = folder.unfit_lock();
    look.vault = judge(folder, tarvpki::vault_name, keys);
    look.set_aside = judge(folder, tarvpki::set_aside_name, keys);
    look.replaced = judge(folder, tarvpki::replaced_name, keys);
    // The lambda captures nothing so that it can pass as a plain function; the vector reaches it
    // through the void pointer, and both casts must name the same type.
    folder.for_each_copy(
        [](void *copies, const char *name) { static_cast<std::vector<std::string> *>(copies)->emplace_back(name); },
        &look.copies);
    // Sorted so that the list does not depend on the order in which the copies were visited.
    std::sort(look.copies.begin(), look.copies.end());
    return look;
}

// The phrases are written to follow "is" or "is a link to", the default included.
const char *kind_words(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "a regular file";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFDIR:
        return "a directory";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    default:
        return "no regular file";
    }
}

std::string lock_failure(int error)
{
    const std::string lock = path_in_folder(tarvpki::vault_lock_name);
    if (error == EWOULDBLOCK)
        return "another process holds the Vault's lock (" + lock + ") and did not let go within " +
               std::to_string(tarvpki::lock_wait_ms / 1000) + " s: nothing was changed; try again once it is done";
    // Unlike in verdict(), EPERM and EACCES are kept apart here: the first tells of an unfit lock
    // file, the second of a caller without the rights to open it.
    if (error == EPERM)
        return "the Vault's lock file " + lock + " is unfit to lock (it must be root's alone: a regular file of "
               "one link, mode 0600), so the library touches nothing: see tarvpki status (nothing was changed)";
    if (error == EACCES)
        return "permission denied opening the Vault's lock " + lock + ": it is root's (run as root; nothing was "
               "changed)";
    return "cannot take the Vault's lock " + lock + ": " + std::strerror(error) + " (nothing was changed)";
}

}  // namespace tarvpki_tools
