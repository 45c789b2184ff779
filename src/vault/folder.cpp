// SPDX-License-Identifier: ISC
#include "vault/folder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <unistd.h>

namespace tarvpki {
namespace {

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opened so that neither a FIFO nor a terminal put there between the look
// and the open can block the call or become its terminal.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

bool Node::same_file(const Node &then) const
{
    if (kind == unknown || then.kind != kind)
        return false;
    return kind == missing || tarvpki::same_file(st, then.st);
}

std::optional<std::span<const unsigned char, vault_key_size>> VaultKeys::legacy()
{
    if (legacy_state_ == Legacy::not_derived)
        legacy_state_ = derive_legacy_(legacy_.span()) == 1 ? Legacy::derived : Legacy::unavailable;
    if (legacy_state_ != Legacy::derived)
        return std::nullopt;
    return std::span<const unsigned char, vault_key_size>(legacy_.span());
}

namespace {

// Reads the 512 bytes with one read call; false for an error or fewer bytes.
bool vault_read(const ExaminedVault &vault, std::span<unsigned char, vault_file_size> file)
{
    const ssize_t got = sys(::read, vault.file.get(), file.data(), file.size());
    return got >= 0 && static_cast<std::size_t>(got) == vault_file_size;
}

}  // namespace

namespace {

// Opens sealed bytes under the current key and, when allowed and the
// current one does not open them, the legacy key. Authentication only.
std::optional<Sealing> open_under_any(std::span<const unsigned char, vault_file_size> sealed,
                                      std::span<unsigned char, vault_record_size> record, VaultKeys &keys,
                                      TryLegacy legacy)
{
    if (vault_open(record, sealed, keys.nonce(), keys.current()))
        return Sealing::current;
    if (legacy == TryLegacy::no)
        return std::nullopt;
    const auto legacy_key = keys.legacy();
    if (legacy_key && vault_open(record, sealed, keys.nonce(), *legacy_key))
        return Sealing::legacy;
    return std::nullopt;
}

// Why an examined Vault that is no regular file of the right size cannot be
// read; VAULT_OK for one that can.
std::uint8_t unreadable_status(const ExaminedVault &vault)
{
    switch (vault.kind) {
    case VaultFile::missing:
    case VaultFile::open_failed:
        return VAULT_E_OPEN;
    case VaultFile::stat_failed:
        return VAULT_E_STAT;
    case VaultFile::not_regular:
        return VAULT_E_NOT_REGULAR;
    case VaultFile::wrong_size:
        return VAULT_E_SIZE;
    case VaultFile::regular:
        break;
    }
    return VAULT_OK;
}

}  // namespace

std::uint8_t vault_trust(const ExaminedVault &vault, std::span<unsigned char, vault_record_size> record,
                         std::span<const unsigned char, vault_key_size> key,
                         std::span<const unsigned char, vault_nonce_size> nonce)
{
    if (const std::uint8_t unreadable = unreadable_status(vault); unreadable != VAULT_OK)
        return unreadable;
    SecretBuffer<vault_file_size> sealed;
    if (!vault_read(vault, sealed.span()))
        return VAULT_E_READ;
    return vault_open_trusted(record, sealed.span(), nonce, key);
}

Trust vault_trust_any(const ExaminedVault &vault, std::span<unsigned char, vault_record_size> record,
                      VaultKeys &keys, TryLegacy legacy)
{
    if (const std::uint8_t unreadable = unreadable_status(vault); unreadable != VAULT_OK)
        return {unreadable, Sealing::current};
    SecretBuffer<vault_file_size> sealed;
    if (!vault_read(vault, sealed.span()))
        return {VAULT_E_READ, Sealing::current};
    SecretBuffer<vault_record_size> opened;
    const auto sealing = open_under_any(sealed.span(), opened.span(), keys, legacy);
    if (!sealing)
        return {VAULT_E_DECRYPT, Sealing::current};
    if (!vault_box_pair_matches(opened.span()))
        return {VAULT_E_BOX_PAIR, *sealing};
    std::memcpy(record.data(), opened.data(), record.size());
    return {VAULT_OK, *sealing};
}

int VaultFolder::lock(LockFile missing)
{
    lock_.reset();
    lock_.emplace(folder_, vault_lock_name, missing);
    return lock_->error();
}

const struct stat &VaultFolder::unfit_lock() const
{
    static constexpr struct stat none {};
    return lock_ ? lock_->unfit() : none;
}

Node VaultFolder::look(const char *name) const
{
    if (!folder_)
        return {folder_.error() == ENOENT ? Node::missing : Node::unknown, folder_.error()};
    Node node;
    if (sys(::fstatat, folder_.fd(), name, &node.st, AT_SYMLINK_NOFOLLOW) != 0) {
        node.kind = errno == ENOENT ? Node::missing : Node::unknown;
        node.error = errno;
        node.st = {};
        return node;
    }
    node.kind = S_ISREG(node.st.st_mode) ? Node::regular : Node::other;
    return node;
}

ExaminedVault VaultFolder::examine(const char *name) const
{
    ExaminedVault vault;
    if (!folder_) {
        vault.kind = folder_.error() == ENOENT ? VaultFile::missing : VaultFile::open_failed;
        vault.error = folder_.error();
        return vault;
    }
    // The look comes first, so that nothing but a regular file is opened:
    // opening a device node may act, opening a FIFO may block.
    if (sys(::fstatat, folder_.fd(), name, &vault.seen, AT_SYMLINK_NOFOLLOW) != 0) {
        vault.kind = errno == ENOENT ? VaultFile::missing : VaultFile::open_failed;
        vault.error = errno;
        return vault;
    }
    vault.through_link = S_ISLNK(vault.seen.st_mode);
    // A link to nothing is not "no Vault": its target may be a Vault on a
    // file system that is not mounted yet.
    if (vault.through_link && sys(::fstatat, folder_.fd(), name, &vault.seen, 0) != 0) {
        vault.kind = VaultFile::open_failed;
        vault.error = errno;
        return vault;
    }
    if (!S_ISREG(vault.seen.st_mode)) {
        vault.kind = VaultFile::not_regular;
        return vault;
    }
    // Through a link only when the look found one there. The mode is given
    // (and unused), so that the call is openat itself whatever the flags.
    vault.file = UniqueFd(
        sys(::openat, folder_.fd(), name, read_flags | (vault.through_link ? 0 : O_NOFOLLOW), mode_t{0}));
    if (!vault.file) {
        vault.kind = VaultFile::open_failed;
        vault.error = errno;
        return vault;
    }
    // What was opened is what is judged, whatever the name held at the look.
    if (sys(::fstat, vault.file.get(), &vault.seen) != 0) {
        vault.kind = VaultFile::stat_failed;
        vault.error = errno;
        return vault;
    }
    vault.kind = !S_ISREG(vault.seen.st_mode) ? VaultFile::not_regular
                 : static_cast<std::uint64_t>(vault.seen.st_size) != vault_file_size ? VaultFile::wrong_size
                                                                                    : VaultFile::regular;
    return vault;
}

int VaultFolder::set_aside(const ExaminedVault &vault) const
{
    if (!locked())
        return ENOLCK;
    // The name must still lead to the file examined (through a link as the
    // examination went), and only the name moves.
    struct stat now {};
    if (sys(::fstatat, folder_.fd(), vault_name, &now, 0) != 0)
        return errno;
    if (!same_file(now, vault.seen))
        return ESTALE;
    return sys(::renameat2, folder_.fd(), vault_name, folder_.fd(), set_aside_name, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int VaultFolder::move(const char *from, const Node &expected, const char *to) const
{
    if (!locked())
        return ENOLCK;
    if (!look(from).same_file(expected) || expected.kind == Node::missing)
        return ESTALE;
    return sys(::renameat2, folder_.fd(), from, folder_.fd(), to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int VaultFolder::exchange(const char *a, const Node &a_expected, const char *b, const Node &b_expected) const
{
    if (!locked())
        return ENOLCK;
    if (a_expected.kind == Node::missing || b_expected.kind == Node::missing || !look(a).same_file(a_expected) ||
        !look(b).same_file(b_expected))
        return ESTALE;
    return sys(::renameat2, folder_.fd(), a, folder_.fd(), b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

namespace {

constexpr std::array<const char *, 3> copied_names = {vault_name, set_aside_name, replaced_name};
constexpr std::size_t stamp_size = 16;  // YYYYMMDDTHHMMSSZ
constexpr unsigned max_repeats = 99;

// Whether `entry` is `name`, a dot, a time stamp and perhaps "-N".
bool is_copy_of(const char *entry, const char *name)
{
    const std::size_t name_size = std::strlen(name);
    if (std::strncmp(entry, name, name_size) != 0 || entry[name_size] != '.')
        return false;
    const char *stamp = entry + name_size + 1;
    for (std::size_t i = 0; i < stamp_size; ++i) {
        const char c = stamp[i];
        const bool fits = i == 8 ? c == 'T' : i == stamp_size - 1 ? c == 'Z' : c >= '0' && c <= '9';
        if (!fits)
            return false;
    }
    const char *rest = stamp + stamp_size;
    if (*rest == '\0')
        return true;
    if (*rest != '-' || rest[1] < '2' || rest[1] > '9')
        return false;
    return rest[2] == '\0' || (rest[2] >= '0' && rest[2] <= '9' && rest[3] == '\0');
}

}  // namespace

int VaultFolder::move_to_copy(const char *from, const Node &expected, FolderName &copy) const
{
    if (!locked())
        return ENOLCK;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    if (::gmtime_r(&now.tv_sec, &utc) == nullptr)
        return EOVERFLOW;
    std::array<char, stamp_size + 1> stamp{};
    if (std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc) != stamp_size)
        return EOVERFLOW;
    for (unsigned repeat = 1; repeat <= max_repeats; ++repeat) {
        const int n = repeat == 1 ? std::snprintf(copy.data(), copy.size(), "%s.%s", from, stamp.data())
                                  : std::snprintf(copy.data(), copy.size(), "%s.%s-%u", from, stamp.data(), repeat);
        if (n < 0 || static_cast<std::size_t>(n) >= copy.size())
            return ENAMETOOLONG;
        const int moved = move(from, expected, copy.data());
        if (moved != EEXIST)
            return moved;
    }
    return EEXIST;
}

void VaultFolder::for_each_copy(void (*visit)(void *context, const char *name), void *context) const
{
    struct Copies {
        void (*visit)(void *, const char *);
        void *context;
    } copies{visit, context};
    for_each_name(
        folder_,
        [](void *of, const char *entry) {
            const auto &to = *static_cast<const Copies *>(of);
            for (const char *name : copied_names)
                if (is_copy_of(entry, name))
                    to.visit(to.context, entry);
        },
        &copies);
}

int VaultFolder::sync() const
{
    return sys(::fsync, folder_.fd()) == 0 ? 0 : errno;
}

OwnershipOutcome VaultFolder::give_to_root(const ExaminedVault &vault) const
{
    // A link, or anything but a regular file of one link, is no Vault the
    // library wrote: it is left as it is, and that is no failure. A file
    // that could not be opened or examined could not be changed either.
    if (vault.through_link || vault.kind == VaultFile::missing)
        return {false, false};
    if (vault.kind == VaultFile::open_failed || vault.kind == VaultFile::stat_failed)
        return {true, true};
    if (!vault.file || !S_ISREG(vault.seen.st_mode) || vault.seen.st_nlink != 1)
        return {false, false};
    OwnershipOutcome outcome{};
    if (vault.seen.st_uid != 0 || vault.seen.st_gid != 0) {
        outcome.chown_failed = sys(::fchown, vault.file.get(), uid_t{0}, gid_t{0}) != 0;
    }
    if ((vault.seen.st_mode & 07777) != vault_mode) {
        outcome.chmod_failed = sys(::fchmod, vault.file.get(), vault_mode) != 0;
    }
    return outcome;
}

namespace {

std::uint8_t store_status(const ReplaceOutcome &outcome)
{
    switch (outcome.failed) {
    case ReplaceStep::done:
        return VAULT_OK;
    case ReplaceStep::create:
    case ReplaceStep::rename:
        return VAULT_E_CREATE;
    case ReplaceStep::write:
        return VAULT_E_WRITE;
    case ReplaceStep::fsync:
    case ReplaceStep::sync_folder:
        return VAULT_E_FSYNC;
    case ReplaceStep::close:
        break;
    }
    return VAULT_E_CLOSE;
}

// Two records hold the same identity when their X25519 key pairs are the
// same key as X25519 uses it: the same box_pk and the same box_sk once
// clamped (the three bits X25519 sets or clears are not part of the key).
// Compared in constant time, without another copy of either secret key
// left behind.
bool same_identity(std::span<const unsigned char, vault_record_size> a,
                   std::span<const unsigned char, vault_record_size> b)
{
    const auto &x = *reinterpret_cast<const vault_record *>(a.data());
    const auto &y = *reinterpret_cast<const vault_record *>(b.data());
    SecretBuffer<crypto_box_SECRETKEYBYTES> x_sk, y_sk;
    std::memcpy(x_sk.data(), x.box_sk, x_sk.size());
    std::memcpy(y_sk.data(), y.box_sk, y_sk.size());
    for (auto *sk : {x_sk.data(), y_sk.data()}) {
        sk[0] &= 248;
        sk[31] &= 127;
        sk[31] |= 64;
    }
    return (sodium_memcmp(x.box_pk, y.box_pk, sizeof x.box_pk) | sodium_memcmp(x_sk.data(), y_sk.data(), x_sk.size())) ==
           0;
}

}  // namespace

// What is at the Vault's name may be replaced by `record`: nothing, or a
// Vault of the record's identity. Its pair matches when it is the same key
// pair as the record's, which matches. The file is closed on return.
bool VaultFolder::replaceable_by(std::span<const unsigned char, vault_record_size> record, VaultKeys &keys) const
{
    const ExaminedVault vault = examine();
    if (vault.kind == VaultFile::missing)
        return true;
    SecretBuffer<vault_file_size> there;
    SecretBuffer<vault_record_size> theirs;
    return unreadable_status(vault) == VAULT_OK && vault_read(vault, there.span()) &&
           open_under_any(there.span(), theirs.span(), keys, TryLegacy::yes) && same_identity(theirs.span(), record);
}

StoreOutcome VaultFolder::store(std::span<const unsigned char, vault_record_size> record, VaultKeys &keys,
                                BoxPair pair) const
{
    constexpr ReplaceOutcome nothing_replaced{ReplaceStep::done, 0};
    if (pair != BoxPair::matches && !vault_box_pair_matches(record))
        return {VAULT_E_BOX_PAIR, nothing_replaced};
    if (!locked())
        return {VAULT_E_CREATE, {ReplaceStep::create, ENOLCK}};
    if (!replaceable_by(record, keys))
        return {VAULT_E_CONFLICT, nothing_replaced};
    SecretBuffer<vault_file_size> sealed;
    vault_seal(sealed.span(), record, keys.nonce(), keys.current());
    const ReplaceOutcome replaced = replace_file(folder_, vault_name, sealed.span(), vault_mode);
    return {store_status(replaced), replaced};
}

}  // namespace tarvpki
