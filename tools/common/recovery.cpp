// SPDX-License-Identifier: ISC
#include "recovery.h"

#include "errors.h"
#include "guarded.h"
#include "locked_migration.h"
#include "folder_look.h"

#include "vault/vault.h"

#include <tarvpki.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tarvpki_tools {
namespace {

using tarvpki::FolderName;
using tarvpki::VaultFolder;
using tarvpki_tools::Verdict;


// A file that could not be told: no evidence for or against it.
bool unreadable(const Judged &file)
{
    // Denied counts with unread because neither says anything about the content, so a file that
    // may still be a good Vault is not handled like one that was found to be none.
    return file.verdict() == Verdict::unread || file.verdict() == Verdict::denied;
}

// What a judged file is, as a phrase after its name: the look's words, and
// whether a Vault is activated or the library's code for any other file.
std::string described(const Judged &file)
{
    const std::string words = judged_words(file);
    switch (file.verdict()) {
    case Verdict::current:
    case Verdict::legacy:
        return words + (file.record.activated() ? ", activated" : ", not activated");
    case Verdict::untrusted:
    case Verdict::unread:
    case Verdict::denied:
        // A status that find_error does not know is still shown by its number: 99, if unlisted,
        // would read "(?, 99)".
        return words + " (" + std::string(find_error(file.status) ? find_error(file.status)->name : "?") + ", " +
               std::to_string(file.status) + ")";
    case Verdict::missing:
        break;
    }
    return words;
}

// The words for a move that failed with `error`.
std::string move_failure(const std::string &from, const std::string &to, int error)
{
    const std::string step = "cannot move " + from + " to " + to + ": ";
    // EEXIST and ESTALE get words of their own because strerror's text would not say which of the
    // two names changed since the look.
    if (error == EEXIST)
        return step + "a file appeared at " + to + " meanwhile";
    if (error == ESTALE)
        return step + from + " is no longer the file that was looked at";
    return step + std::strerror(error);
}

// A file the command looked at, and the name it has now.
struct Placed {
    // Stays as it was set by track(), so comparing it with `at` tells whether the file has moved.
    std::string found_at;
    std::string words;  // what it is
    // Handed to the folder with each move, so that a file put at the name after the look is
    // refused (ESTALE) and not moved in place of the judged one.
    tarvpki::Node node;
    FolderName at{};
};

// The moves of one command, recorded so that they can be said and undone.
class Moves {
public:
    explicit Moves(const VaultFolder &folder) : folder_(folder) {}

    // A file that may move, as judged at `name`.
    Placed &track(const char *name, const Judged &file)
    {
        // Three is the most a command tracks: a recovery has the files found at Sone.8, Sone.9 and
        // Sone.9.replaced. A command with a fourth needs a larger array first. The returned
        // reference holds as long as this object does, since the array never reallocates.
        Placed &placed = files_[count_++];
        placed.found_at = name;
        placed.words = described(file);
        placed.node = file.node;
        // The array starts zeroed and its last byte is left out of the copy, so the name stays
        // terminated.
        std::strncpy(placed.at.data(), name, placed.at.size() - 1);
        return placed;
    }

    // Each gives nothing, or the words of the failure.
    std::string move(Placed &file, const char *to)
    {
        if (const int error = folder_.move(file.at.data(), file.node, to); error != 0)
            return move_failure(path_in_folder(file.at.data()), path_in_folder(to), error);
        // The old name is recorded before `at` is overwritten, as undo() needs it for the way
        // back. A move that failed has already returned and leaves no step.
        steps_[steps_count_++] = {&file, nullptr, file.at};
        std::strncpy(file.at.data(), to, file.at.size() - 1);
        return {};
    }
    std::string move_to_copy(Placed &file)
    {
        FolderName copy{};
        if (const int error = folder_.move_to_copy(file.at.data(), file.node, copy); error != 0)
            return move_failure(path_in_folder(file.at.data()), "a copy's name", error);
        steps_[steps_count_++] = {&file, nullptr, file.at};
        // The folder chose this name, so it has to be kept: undo() moves the file back from it,
        // and the report tells the user where the file went.
        file.at = copy;
        return {};
    }
    std::string exchange(Placed &a, Placed &b)
    {
        if (const int error = folder_.exchange(a.at.data(), a.node, b.at.data(), b.node); error != 0)
            return "cannot exchange " + path_in_folder(a.at.data()) + " and " + path_in_folder(b.at.data()) + ": " +
                   (error == ESTALE ? "one of them is no longer the file that was looked at" : std::strerror(error));
        // Exchanging the same two files again restores both, so undo() needs only the pair and
        // does not read the recorded name.
        steps_[steps_count_++] = {&a, &b, a.at};
        std::swap(a.at, b.at);
        return {};
    }

    // Undoes the moves, the last first, each only while its file is the
    // one it moved and the name it came from is free: empty, or why the
    // undoing stopped.
    std::string undo()
    {
        // Goes backwards because a later step may hold the name an earlier one must return to.
        // After a full recovery the former Vault first goes from Sone.9.replaced to Sone.8, the
        // exchange then gives both Vaults their old names, and only now is Sone.9.replaced free
        // for the file that was moved to a copy's name.
        while (steps_count_ > 0) {
            const Step &step = steps_[steps_count_ - 1];
            // With three steps recorded, the undoing call makes the count 4, and taking off 2
            // leaves the 2 still to undo. A call that fails records nothing, so its step stays and
            // moved() remains true.
            const std::string failed = step.other != nullptr ? exchange(*step.file, *step.other)
                                                             : move(*step.file, step.from.data());
            if (!failed.empty())
                return failed;
            // The undoing step recorded itself: both go.
            steps_count_ -= 2;
        }
        return {};
    }

    // One line for each file that is not where it was found.
    void say_moved(std::vector<std::string> &said) const
    {
        for (std::size_t i = 0; i < count_; ++i) {
            const Placed &file = files_[i];
            // This compares text, not pointers, as found_at is a std::string; a file that was
            // moved and put back is therefore not listed.
            if (file.found_at != file.at.data())
                said.push_back("moved " + path_in_folder(file.found_at.c_str()) + " to " + path_in_folder(file.at.data()) +
                               ": it " + file.words);
        }
    }

    // Where each file is now, for a failure's line.
    std::string whereabouts() const
    {
        // Names each tracked file, even one that is in its old place, so that the user need not
        // work out which of them the undoing reached.
        std::string words;
        for (std::size_t i = 0; i < count_; ++i) {
            const Placed &file = files_[i];
            words += (i == 0 ? "" : ", ") + std::string("the file found at ") + file.found_at + " is at " +
                     file.at.data();
        }
        return words;
    }

    bool moved() const { return steps_count_ > 0; }

private:
    struct Step {
        // Points into files_ of the same object, so a Moves must not be copied once it has steps:
        // the copy would change the original's files.
        Placed *file;
        Placed *other;  // an exchange: the file it traded names with
        FolderName from;
    };
    const VaultFolder &folder_;
    std::array<Placed, 3> files_{};
    std::size_t count_ = 0;
    // At most three steps, and while undoing one more.
    std::array<Step, 4> steps_{};
    std::size_t steps_count_ = 0;
};

// For a command that stops before its first move, so there is nothing to undo or sync; code is 0
// where no library status goes with the refusal.
MoveReport refused(int status, int code, std::string failure)
{
    MoveReport report;
    report.status = status;
    report.code = code;
    report.failure = std::move(failure);
    return report;
}

// Takes the folder's lock for the whole command; a report of the refusal
// when it cannot be had.
std::optional<MoveReport> lock_refusal(VaultFolder &folder)
{
    // A missing lock file is created, which is why ENOENT is read as the folder itself being
    // absent. On success the lock stays with `folder` after the return, so that it covers the
    // look, the moves and the store that follow.
    const int error = folder.lock(tarvpki::LockFile::create);
    const std::string lock = path_in_folder(tarvpki::vault_lock_name);
    switch (error) {
    case 0:
        return std::nullopt;
    case ENOENT:
        return refused(exit_failed, 0,
                       std::string("there is no Vault folder ") + tarvpki::vault_folder + ": nothing was moved");
    case EACCES:
        return refused(exit_denied, 0,
                       "permission denied taking the Vault's lock " + lock +
                           ": it is root's (run tarvpki as root); nothing was moved");
    case EPERM:
        return refused(exit_failed, 0,
                       "the Vault's lock " + lock + " is unfit: " + unfit_lock_why(folder.unfit_lock()) +
                           "; the library uses it only as a regular file of root's with one link and mode 0600 (make "
                           "it so, or remove it); nothing was moved");
    default:
        return refused(exit_failed, 0, lock_failure(error));
    }
}

// A failure part-way: the steps done are undone, and the line says so, or
// where each file is when undoing stopped.
MoveReport stopped(Moves &moves, const VaultFolder &folder, int code, const std::string &why)
{
    MoveReport report;
    report.status = exit_failed;
    report.code = code;
    // Read before undo(), which empties the list of steps as it succeeds: asked afterwards, a
    // command that was fully undone would look like one that had moved nothing.
    const bool had_moved = moves.moved();
    const std::string undo = moves.undo();
    // Synced after the undoing, so that the names put back are covered too.
    const int synced = had_moved ? folder.sync() : 0;
    // After a complete undo this adds no line, since each file is back where it was found; after a
    // partial one it names those still elsewhere.
    moves.say_moved(report.said);
    if (!had_moved)
        report.failure = why + "; nothing was moved";
    else if (undo.empty())
        report.failure = why + "; every file was put back as it was";
    else
        report.failure = why + "; putting the files back stopped (" + undo + "): " + moves.whereabouts();
    if (synced != 0)
        report.failure += std::string(" (the folder's sync failed: ") + std::strerror(synced) + ")";
    return report;
}

// What helps with the Vault at Sone.9 when nothing waits at Sone.8.
std::string nothing_waits_advice(const Judged &vault)
{
    if (vault.legacy())
        return "; the Vault opens under the legacy key derivation: run tarvpki migrate";
    // What passes this line is an untrusted file, the one case where giving up the old keys is
    // suggested: an unreadable file may still be a good Vault.
    if (vault.missing() || vault.current() || unreadable(vault))
        return "";
    return "; the Vault opens under neither key derivation of this device: tarvpki reset --yes keeps it as "
           "Sone.8 and starts a fresh Vault with new keys";
}

// What helps when Sone.8 holds no Vault of this device.
std::string no_vault_aside_advice(const Judged &vault)
{
    if (vault.current())
        return "; the Vault at Sone.9 opens and stays as it is";
    if (vault.legacy())
        return "; run tarvpki migrate for the Vault at Sone.9";
    if (vault.missing())
        return "; tarvpki activate creates a Vault and enrolls the device";
    // Reached for an untrusted or an unreadable file at Sone.9. A reset moves Sone.8 to a copy's
    // name and then Sone.9 to Sone.8, so neither file is lost.
    return "; tarvpki reset --yes keeps both files and starts a fresh Vault with new keys";
}

// Why the file at Sone.9 may not be replaced yet; empty when it may.
std::optional<MoveReport> keep_refusal(const Judged &vault, bool force)
{
    if (force || vault.missing())
        return std::nullopt;
    if (vault.trusted() && vault.record.activated())
        return refused(exit_vault, 0,
                       path_in_folder(tarvpki::vault_name) + " " + described(vault) +
                           ": deactivate it, or give --force to replace it anyway (it is kept as Sone.9.replaced); "
                           "nothing was moved");
    if (unreadable(vault))
        return refused(exit_failed, vault.status,
                       path_in_folder(tarvpki::vault_name) + " cannot be read now" +
                           (vault.error != 0 ? std::string(" (") + std::strerror(vault.error) + ")" : "") +
                           ", so it cannot be told whether it is in use: run tarvpki recover again, or give --force "
                           "to replace it anyway (it is kept as Sone.9.replaced); nothing was moved");
    // A trusted Vault that is not activated and an untrusted file may both be replaced without
    // --force, as no enrollment is known to be in use there; either is still kept as
    // Sone.9.replaced.
    return std::nullopt;
}

// Takes the lock for the whole command, then runs its steps on what the
// look under the lock found.
template <typename Steps>
MoveReport under_lock(VaultFolder &folder, tarvpki::VaultKeys &keys, Steps steps)
{
    if (auto refusal = lock_refusal(folder))
        return *refusal;
    // The look comes after the lock, because what was judged before it could be changed by another
    // holder of the lock before the first move.
    return steps(look_at_folder(folder, keys));
}

// Makes each check that can refuse before the first move. From then on a failed move or migration
// goes through stopped(), which puts the files back; a failed sync or a wrong final result is
// reported with the files left where they are.
MoveReport recover_from(const VaultFolder &folder, tarvpki::VaultKeys &keys, const FolderLook &look, bool force)
{
    const Judged &aside = look.set_aside;
    const Judged &vault = look.vault;
    const std::string aside_path = path_in_folder(tarvpki::set_aside_name);
    if (aside.missing())
        return refused(exit_vault, 0,
                       "nothing to recover: no Vault was set aside at " + aside_path + nothing_waits_advice(vault));
    if (unreadable(aside))
        return refused(exit_failed, 0,
                       aside_path + " " + described(aside) + ": run tarvpki recover again; nothing was moved");
    if (!aside.trusted())
        return refused(exit_vault, 0,
                       "nothing to recover: " + aside_path + " " + described(aside) + no_vault_aside_advice(vault));
    if (auto refusal = keep_refusal(vault, force))
        return *refusal;

    Moves moves(folder);
    Placed &recovered = moves.track(tarvpki::set_aside_name, aside);
    // With nothing at Sone.9 one move is enough, and a file at Sone.9.replaced is left alone.
    if (vault.missing()) {
        if (const std::string failed = moves.move(recovered, tarvpki::vault_name); !failed.empty())
            return stopped(moves, folder, 0, failed);
    } else {
        Placed &former = moves.track(tarvpki::vault_name, vault);
        // An earlier recovery's file may be the only copy of a Vault.
        if (!look.replaced.missing()) {
            Placed &earlier = moves.track(tarvpki::replaced_name, look.replaced);
            // The former Vault needs the name Sone.9.replaced below, and a move does not overwrite
            // a file that is there, so the earlier one has to leave first.
            if (const std::string failed = moves.move_to_copy(earlier); !failed.empty())
                return stopped(moves, folder, 0, failed);
        }
        // An exchange, so that Sone.9 is never without a file part-way.
        if (std::string failed = moves.exchange(recovered, former); !failed.empty())
            return stopped(moves, folder, 0, failed);
        // The exchange left the former Vault at Sone.8. Moving it on clears that name too, so that
        // a later recovery does not take it for a Vault that was set aside.
        if (std::string failed = moves.move(former, tarvpki::replaced_name); !failed.empty())
            return stopped(moves, folder, 0, failed);
    }

    MoveReport report;
    std::string migrated;
    // The migration's store syncs the folder itself, which covers the moves as well; a separate
    // sync is needed only when the Vault was already under the current key.
    if (aside.legacy()) {
        const LockedMigration migration = migrate_locked(folder, keys);
        switch (migration.outcome) {
        case LockedMigration::migrated:
            migrated = "migrated " + path_in_folder(tarvpki::vault_name) + " to the current key derivation";
            break;
        case LockedMigration::unsynced:
            report.status = exit_failed;
            report.code = migration.status;
            report.failure = "migrated " + path_in_folder(tarvpki::vault_name) +
                             " to the current key derivation, but the folder's sync failed (" +
                             std::strerror(migration.error) + "): a power cut may undo the moves and the migration";
            break;
        case LockedMigration::absent:
        case LockedMigration::current:
        case LockedMigration::not_trusted:
        case LockedMigration::failed:
            // The file now at Sone.9 was judged legacy under this same lock, so finding it absent
            // or current contradicts the look, and is undone just like a store that failed.
            return stopped(moves, folder, migration.status,
                           "the recovered Vault could not be migrated to the current key derivation" +
                               (migration.error != 0 ? std::string(" (") + std::strerror(migration.error) + ")" : ""));
        }
    } else if (const int synced = folder.sync(); synced != 0) {
        report.status = exit_failed;
        report.failure = std::string("the files were moved, but the folder's sync failed (") + std::strerror(synced) +
                         "): a power cut may undo the moves";
    }
    moves.say_moved(report.said);
    if (!migrated.empty())
        report.said.push_back(migrated);

    // Only the recovered identity, under the current key, is a recovery.
    const Judged now = judge(folder, tarvpki::vault_name, keys);
    // Judges what is on disk now and does not infer it from the steps. The identity is compared
    // with the record seen at Sone.8, so a different Vault at the name, even one that opens under
    // the current key, does not count as recovered.
    if (!now.current() || !now.record.same_identity(aside.record)) {
        report.status = exit_failed;
        report.failure = path_in_folder(tarvpki::vault_name) + " " + described(now) +
                         ", not the recovered Vault under the current key derivation: " + moves.whereabouts();
        return report;
    }
    // After a failed sync the status is exit_failed already, so this line is left out while the
    // lines for the moves stay.
    if (report.status == exit_ok)
        report.said.push_back("the recovered Vault is in place: " + path_in_folder(tarvpki::vault_name) + " " +
                              described(now));
    return report;
}

// Sets aside whatever is at Sone.9, activated or not, and writes a new Vault in its place. The old
// file is kept at Sone.8, from where a recovery can bring it back if it is trusted.
MoveReport reset_from(const VaultFolder &folder, tarvpki::VaultKeys &keys, const FolderLook &look)
{
    const Judged &aside = look.set_aside;
    const Judged &vault = look.vault;
    const std::string aside_path = path_in_folder(tarvpki::set_aside_name);
    // Only one file fits at Sone.8. If a first reset put a trusted Vault there, a second one is
    // refused here until that Vault has been recovered or taken away.
    if (aside.trusted())
        return refused(exit_vault, 0,
                       aside_path + " " + described(aside) +
                           ", which tarvpki recover brings back (reset would put it out of recover's reach): "
                           "nothing was moved");
    if (unreadable(aside))
        return refused(exit_failed, 0,
                       aside_path + " " + described(aside) + ": run tarvpki reset again; nothing was moved");
    // Unknown means that even looking at the name failed, so there is no identity to move by. A
    // file that was found but could not be read passes and is set aside.
    if (vault.node.kind == tarvpki::Node::unknown)
        return refused(exit_failed, 0,
                       "cannot look at " + path_in_folder(tarvpki::vault_name) + ": " + std::strerror(vault.node.error) +
                           "; nothing was moved");

    Moves moves(folder);
    // Clears Sone.8 first, since the old Vault needs that name next; only an untrusted file gets
    // this far.
    if (!aside.missing()) {
        Placed &earlier = moves.track(tarvpki::set_aside_name, aside);
        if (const std::string failed = moves.move_to_copy(earlier); !failed.empty())
            return stopped(moves, folder, 0, failed);
    }
    if (!vault.missing()) {
        Placed &old = moves.track(tarvpki::vault_name, vault);
        if (const std::string failed = moves.move(old, tarvpki::set_aside_name); !failed.empty())
            return stopped(moves, folder, 0, failed);
    }

    // The library's own fresh record, in guarded memory.
    const Guarded<vault_block> block;
    // The old files have moved by now, so even a failed allocation has to go through stopped() to
    // bring them back.
    if (!block)
        return stopped(moves, folder, 0, "guarded memory cannot be allocated for the new Vault");
    tarvpki::vault_generate(&*block);
    // A view of the guarded block and not a copy, so the secret keys stay in the memory that is
    // wiped when block goes out of scope.
    const std::span<const unsigned char, tarvpki::vault_record_size> record(
        reinterpret_cast<const unsigned char *>(&block->record), tarvpki::vault_record_size);
    const tarvpki::StoreOutcome stored = folder.store(record, keys, tarvpki::BoxPair::matches);
    MoveReport report;
    // A failed folder sync is let through: the new Vault already holds Sone.9, the name the old
    // one would have to return to. It is reported below, once the file has been judged.
    if (stored.status != tarvpki::VAULT_OK && stored.replace.failed != tarvpki::ReplaceStep::sync_folder)
        return stopped(moves, folder, stored.status,
                       std::string("no new Vault was written (") + std::strerror(stored.replace.error) + ")");
    moves.say_moved(report.said);
    const Judged created = judge(folder, tarvpki::vault_name, keys);
    // The public key ties the file to the block generated above; it is compared only when the file
    // is trusted, as the record is filled in only then.
    if (!created.current() || std::memcmp(created.record.box_pk.data(), block->record.box_pk,
                                          created.record.box_pk.size()) != 0) {
        report.status = exit_failed;
        report.failure = path_in_folder(tarvpki::vault_name) + " " + described(created) +
                         " after the store, not the new Vault: " + moves.whereabouts();
        return report;
    }
    report.said.push_back("created a new Vault at " + path_in_folder(tarvpki::vault_name) + ": new keys, not activated");
    report.created = created.record;
    if (stored.status != tarvpki::VAULT_OK) {
        report.status = exit_failed;
        report.code = stored.status;
        report.failure = "the new Vault is written, but the folder's sync failed (" +
                         std::string(std::strerror(stored.replace.error)) +
                         "): a power cut may undo the moves and the new Vault";
    }
    // True when the file now at Sone.8 opened under the current key, whether it was trusted or
    // failed only on its key pair (61). The status has to be tested as well because sealing starts
    // out as current: a file that opens under neither key (60) must not count on that default.
    report.aside_sealed_alike = !vault.missing() && vault.sealing == tarvpki::Sealing::current &&
                                (vault.status == tarvpki::VAULT_OK || vault.status == VAULT_E_BOX_PAIR);
    return report;
}

}  // namespace

// The lambda may capture by reference because under_lock runs it before returning and does not
// keep it.
MoveReport recover_vault(VaultFolder &folder, tarvpki::VaultKeys &keys, bool force)
{
    return under_lock(folder, keys, [&](const FolderLook &look) { return recover_from(folder, keys, look, force); });
}

MoveReport reset_vault(VaultFolder &folder, tarvpki::VaultKeys &keys)
{
    return under_lock(folder, keys, [&](const FolderLook &look) { return reset_from(folder, keys, look); });
}

}  // namespace tarvpki_tools
